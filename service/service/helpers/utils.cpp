/*
 * Collects the host name, system name and version for the device description. The version comes
 * from running a command through the shared runner, the rest from platform calls and build
 * constants.
 */
#include "service/helpers/utils.h"

#include <cctype>

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/build_target.h"
#include "common/platform/system_info.h"
#include "service/helpers/program.h"

namespace qcs::helpers {

using qc::helpers::logger;
using qc::helpers::Sprint;

std::string OSTitle() {
  std::string name(qc::platform::BuildOS);
  // Turns "windows" into "Windows". The unsigned cast is needed because toupper is undefined for
  // negative char values.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

qc::Result<std::map<std::string, std::string>> GetSystemInfo() {
  auto hostname = qc::platform::HostName();
  if (!hostname) {
    logger().Error(70013, Sprint("system info could not be retrieved ", hostname.error()));
    return qc::Fail(hostname.error());
  }
  // A missing version is not worth failing the whole description for.
  std::string version = getWindowsVersion().value_or("");
  return std::map<std::string, std::string>{{"hostname", *hostname}, {"os", OSTitle()}, {"version", version}};
}

// Runs without a time limit, so GetSystemInfo waits as long as the command takes.
qc::Result<std::string> getWindowsVersion() {
  return helpers::ExecuteCommand(qc::commands::WindowsVersion, "", qc::helpers::NoTimeout);
}

}  // namespace qcs::helpers
