#include "helper/modules/connectService/connect_service.h"

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "helper/helpers/program.h"
#include "helper/modules/connectService/listener_check.h"

namespace qch::modules {

namespace cmd = qc::commands;
using qc::helpers::logger;
using qc::text::Fill;

namespace {

std::string Verb(std::string_view verb) { return Fill(cmd::ServiceVerbFormat, {cmd::ConnectServiceExe, verb}); }

std::string TwoVerbs(std::string_view first, std::string_view second) {
  return Fill(cmd::TwoServiceVerbsFormat, {cmd::ConnectServiceExe, first, cmd::ConnectServiceExe, second});
}

// The connection service's verbs end with 0 even when the service manager refuses, so only a
// command that cannot run at all fails here.
qc::Status Run(const std::string& command, std::string_view code) {
  auto ran = helpers::ExecuteCommand(command, ConnectServiceFolder(), qc::helpers::NoTimeout);
  if (!ran) {
    logger().Error(code, ran.error().text);
    return std::unexpected(ran.error());
  }
  return {};
}

}  // namespace

std::string ConnectServiceFolder() {
  auto disk = helpers::Users().GetSystemDiskName();
  return Fill(cmd::ConnectServiceFolderFormat, {disk ? *disk : qc::helpers::DefaultDiskName});
}

qc::Status KillService() {
  auto ran = helpers::ExecuteCommand(Verb("stop"), ConnectServiceFolder(), qc::helpers::NoTimeout);
  logger().Info(ran ? *ran : std::string());
  if (!ran) {
    logger().Error("81002", ran.error().text);
    return std::unexpected(ran.error());
  }
  return {};
}

qc::Status UnloadService() { return Run(TwoVerbs("stop", "uninstall"), "81004"); }

qc::Status LoadService() {
  if (auto ran = Run(TwoVerbs("install", "start"), "81006"); !ran) return ran;
  // A service that was running already keeps its listener: that one is checked then.
  if (auto ours = CheckConnectServiceListener(); !ours) {
    logger().Error("81006", ours.error().text);
    return ours;
  }
  return {};
}

}  // namespace qch::modules
