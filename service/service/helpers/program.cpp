/*
 * Provides the service's shared command runner and user resolver, each built on first use, and
 * forwards command calls to that runner.
 */
#include "service/helpers/program.h"

namespace qcs::helpers {

const qc::helpers::CommandRunner& Runner() {
  // The connection service does not announce the folders of its commands.
  static const qc::helpers::CommandRunner runner(qc::helpers::RunnerOptions{.announceWorkingFolder = false});
  return runner;
}

const qc::helpers::UserResolver& Users() {
  // Calling Runner() here completes the runner first, so static destruction would remove it after
  // the resolver.
  static const qc::helpers::UserResolver users(Runner(), qc::helpers::UserNamePolicy::ConsoleUser);
  return users;
}

qc::Result<std::string> ExecuteCommand(std::string_view command, std::string_view execPath,
                                       std::chrono::milliseconds timeout, std::optional<bool> logStatus) {
  return Runner().ExecuteCommand(command, execPath, timeout, logStatus);
}

}  // namespace qcs::helpers
