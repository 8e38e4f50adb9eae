/*
 * Gathers the machine's description from several sources into one map of text values. The system
 * information and the model query are required, and a failure of either ends the call with its
 * error. The UUID and the MAC address are optional and leave empty text, so a caller can get a map
 * with gaps in it.
 */
#include "service/modules/device/device.h"

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/build_target.h"
#include "service/helpers/program.h"
#include "service/helpers/utils.h"
#include "service/helpers/uuid.h"
#include "service/modules/network/network.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

// The query prints a small table (heading, dashes, value) in CR LF lines: the value is last.
std::string ModelFromTable(const std::string& output) {
  // Keeps what follows the last CR LF: "Model\r\n-----\r\nX1" gives "X1". The output must come
  // without a closing CR LF, since the text after that one would be empty.
  size_t lastBreak = output.rfind("\r\n");
  return lastBreak == std::string::npos ? output : output.substr(lastBreak + 2);
}

}  // namespace

qc::Result<DeviceInfo> GetDeviceInfo() {
  auto systemInfo = helpers::GetSystemInfo();
  if (!systemInfo) {
    logger().Error(61002, Sprint("GetSystemInfo Error", systemInfo.error()));
    return qc::Fail(systemInfo.error());
  }

  auto model = helpers::ExecuteCommand(qc::commands::DeviceModel, "", qc::helpers::NoTimeout);
  if (!model) {
    logger().Error("81004", Sprint("Get DeviceModel Error", model.error()));
    return qc::Fail(model.error());
  }
  std::string deviceModel = ModelFromTable(*model);

  std::string mac = GetMacAddress();

  std::string uuid;
  if (auto guid = helpers::GetDeviceUUID(); guid)
    uuid = *guid;
  else
    logger().Error(62011, guid.error().text);

  DeviceInfo info{
      {"device_model", deviceModel},
      {"os_type", helpers::OSTitle()},
      {"os_name", (*systemInfo)["os"]},
      {"os_version", (*systemInfo)["version"]},
      {"os_architecture", std::string(qc::platform::BuildArch)},
      {"uuid", uuid},
      {"mac", mac},
  };
  logger().Info("Device info is successfully created.");
  return info;
}

}  // namespace qcs::modules
