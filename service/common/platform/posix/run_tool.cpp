/*
 * Runs a program to its end with its output discarded and its error text captured, and folds a
 * failed start, a failed wait and an unsuccessful exit into one Status.
 */
#include "common/platform/posix/run_tool.h"

#include "common/platform/process.h"

namespace qc::platform {

Status RunTool(const std::vector<std::string>& argv) {
  // argv must hold at least the program name; whatever follows it becomes the arguments.
  auto child = Process::Start({.program = argv[0],
                               .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                               .stdoutTarget = OutputTarget::Discard(),
                               .stderrTarget = OutputTarget::Capture()});
  if (!child) return Fail(child.error());
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  if (status->Success()) return {};
  // Trailing line ends and spaces are cut so the text fits on one line: "denied\n" after exit code
  // 1 gives "exit status 1: denied".
  std::string err = child->StandardError();
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
  return Fail(err.empty() ? status->Text() : status->Text() + ": " + err);
}

}  // namespace qc::platform
