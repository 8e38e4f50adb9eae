/*
 * Runs a command through popen, collects its standard output to the end, and reports its exit
 * code, or -1 without a normal exit.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace qc::testing {

ShellRun RunShell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qc::testing
