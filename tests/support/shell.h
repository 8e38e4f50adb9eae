#pragma once
// Runs a command line through /bin/sh and keeps what it printed on standard output; for tests
// that compare with a reference tool (openssl, python3, unzip). POSIX only.
#include <string>

namespace qc::testing {

struct ShellRun {
  int code = -1;  // exit status; -1 when it could not run or ended by a signal
  std::string output;
};

ShellRun RunShell(const std::string& command);

}  // namespace qc::testing
