#include "common/platform/system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace qc::platform {

namespace {

// The lower-case texts our callers log, e.g. "no such file or directory".
std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string MachineIdPath() {
  const char* path = std::getenv("QUELVAR_MACHINE_ID_FILE");
  return path && *path ? path : "/etc/machine-id";
}

std::string TrimBlanks(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

}  // namespace

Result<std::string> detail::SystemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail("gethostname: " + ErrnoText(errno));
  return std::string(name);
}

Result<std::string> MachineGuid() {
  std::string path = MachineIdPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string id = TrimBlanks(std::string(std::istreambuf_iterator<char>(in), {}));
  bool hex = std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (id.size() != 32 || !hex) return Fail(fmt::format("{}: not a machine id of 32 hexadecimal digits", path));
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

// getifaddrs reports every link once with an AF_PACKET entry, in the kernel's index order.
Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("getifaddrs: " + ErrnoText(errno));
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    NetworkInterface ni;
    ni.name = entry->ifa_name ? entry->ifa_name : "";
    ni.up = (entry->ifa_flags & IFF_UP) != 0;
    size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    // Links without an address of their own (loopback) report all zeros.
    if (std::any_of(link->sll_addr, link->sll_addr + length, [](unsigned char b) { return b != 0; }))
      ni.hardwareAddr.assign(link->sll_addr, link->sll_addr + length);
    interfaces.push_back(std::move(ni));
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace qc::platform
