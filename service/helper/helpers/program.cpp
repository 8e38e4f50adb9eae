/*
 * Builds the command runner and the user resolver on first use and hands out the same two objects
 * afterwards. Users() calls Runner() while building its static, so the runner is constructed first
 * and destroyed last, whichever is asked for first.
 */
#include "helper/helpers/program.h"

namespace qch::helpers {

const qc::helpers::CommandRunner& Runner() {
  // The helper service prints the folder of each command it runs.
  static const qc::helpers::CommandRunner runner(qc::helpers::RunnerOptions{.announceWorkingFolder = true});
  return runner;
}

const qc::helpers::UserResolver& Users() {
  static const qc::helpers::UserResolver users(Runner(), qc::helpers::UserNamePolicy::ConsoleUserOrOwnAccount);
  return users;
}

qc::Result<std::string> ExecuteCommand(std::string_view command, std::string_view execPath,
                                       std::chrono::milliseconds timeout, std::optional<bool> logStatus) {
  return Runner().ExecuteCommand(command, execPath, timeout, logStatus);
}

}  // namespace qch::helpers
