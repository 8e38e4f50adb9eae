/*
 * Runs the TAP adapter commands and finds a MAC address for the machine. The TAP functions log a
 * failed command and hand its error to the caller, while the MAC lookup logs it and falls back to
 * the platform's interface list. Nothing is kept between calls, so each answer reflects the
 * adapters at that moment.
 */
#include "service/modules/network/network.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/system_info.h"
#include "service/helpers/program.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::NoTimeout;
using qc::helpers::Sprint;

namespace {

// The TAP commands are logged by the runner itself (command line and failures).
constexpr bool LogStatus = false;
constexpr size_t MacTextLength = 17;  // "xx:xx:xx:xx:xx:xx"

// One entry per line feed-separated piece; a carriage return before the line feed stays.
std::vector<std::string> SplitLines(const std::string& output) {
  std::vector<std::string> lines;
  // Without this, two empty listings would hold one empty entry each, match each other and make
  // CheckTapInterface answer true.
  if (output.empty()) return lines;
  size_t start = 0;
  for (size_t at; (at = output.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(output.substr(start, at - start));
  lines.push_back(output.substr(start));
  return lines;
}

// A list as our logs have always shown it: "[a b c]".
std::string ListText(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

// Every equal pair counts, so a GUID listed twice among the active adapters counts twice.
int64_t CountMatchingPairs(const std::vector<std::string>& guids, const std::vector<std::string>& tapAdaptersGUID) {
  int64_t existGUIDCount = 0;
  for (const auto& guid : guids)
    for (const auto& tap : tapAdaptersGUID)
      if (qc::text::Trim(guid) == qc::text::Trim(tap)) ++existGUIDCount;
  return existGUIDCount;
}

}  // namespace

qc::Result<bool> InstallTapInterface() {
  // The order matters: a removal after the installation would take the new adapter away too. A
  // failed removal returns before anything is installed, and a failed installation leaves the old
  // adapters already removed.
  for (std::string_view command : {qc::commands::TapRemove, qc::commands::TapInstall}) {
    auto ran = ExecuteCommand(command, qc::commands::TapInstallFolder, NoTimeout, LogStatus);
    if (!ran) {
      logger().Error(31001, ran.error().text);
      return qc::Fail(ran.error());
    }
  }
  return true;
}

qc::Result<bool> CheckTapInterface() {
  auto adapters = ExecuteCommand(qc::commands::ListTapAdapters, qc::commands::OpenVPNFolder, NoTimeout, LogStatus);
  if (!adapters) {
    logger().Error(31002, adapters.error().text);
    return qc::Fail(adapters.error());
  }
  std::vector<std::string> tapAdaptersGUID = SplitLines(*adapters);
  logger().Info(Sprint("Tap Adapter GUIDs", ListText(tapAdaptersGUID)));

  auto network = ExecuteCommand(qc::commands::ListNetworkAdapters, qc::commands::OpenVPNFolder, NoTimeout, LogStatus);
  if (!network) {
    logger().Error(31003, network.error().text);
    return qc::Fail(network.error());
  }
  std::vector<std::string> guids = SplitLines(*network);
  logger().Info(Sprint("All Adapter GUIDs", ListText(guids)));

  int64_t existGUIDCount = CountMatchingPairs(guids, tapAdaptersGUID);
  // With two TAP adapters and only one of them active, the count is 1 against a size of 2, so the
  // answer is false. The first test keeps "no matches" from passing when no TAP adapter is listed.
  return existGUIDCount != 0 && existGUIDCount == static_cast<int64_t>(tapAdaptersGUID.size());
}

std::string cleanMac(std::string_view mac) {
  std::string cleaned;
  for (char c : qc::text::Trim(mac)) {
    if (c == '\n') continue;
    cleaned.push_back(c == '-' ? ':' : c);
  }
  // Several addresses in the output run together once their line feeds are dropped; the cut keeps
  // the first, as in "00:1A:2B:3C:4D:5E".
  if (cleaned.size() > MacTextLength) cleaned.resize(MacTextLength);
  return cleaned;
}

std::string getMacAddr() {
  logger().Info(31005, "Mac Address not found, using getMacAddr() to get Mac Address");
  auto interfaces = qc::platform::NetworkInterfaces();
  // A failed listing looks the same to the caller as having no usable interface: empty text.
  if (!interfaces) return {};
  for (const auto& ni : *interfaces) {
    if (!ni.up || ni.hardwareAddr.empty()) continue;
    std::vector<std::string> bytes;
    for (uint8_t b : ni.hardwareAddr) bytes.push_back(fmt::format("{:02x}", b));
    return fmt::format("{}", fmt::join(bytes, ":"));
  }
  return {};
}

std::string GetMacAddress() {
  std::string raw;
  if (auto queried = ExecuteCommand(qc::commands::MacAddress, "", NoTimeout); queried)
    raw = *queried;
  else
    logger().Error(31004, Sprint("GetMacAddress Error", queried.error()));
  std::string mac = cleanMac(raw);
  // Tests the cleaned text, not the command's success, so a query that ran but printed only blanks
  // also reaches the fallback.
  if (mac.empty()) mac = getMacAddr();
  return mac;
}

}  // namespace qcs::modules
