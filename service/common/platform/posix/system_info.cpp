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

#include "common/base/text.h"
#include "common/platform/internal/system_info_internal.h"
#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

std::string MachineIdPath() {
  const char* path = std::getenv("QUELVAR_MACHINE_ID_FILE");
  return path && *path ? path : "/etc/machine-id";
}

}  // namespace

Result<std::string> detail::SystemHostName() {
  // The array is zeroed and its last byte is withheld from gethostname, so even a name cut short
  // ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail("gethostname: " + ErrorText(errno));
  return std::string(name);
}

Result<std::string> MachineGuid() {
  std::string path = MachineIdPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, ErrorText(errno)));
  const std::string content(std::istreambuf_iterator<char>(in), {});
  const std::string id(text::Trim(content));
  bool hex = std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  // The length test also catches an empty file, for which all_of gives true.
  if (id.size() != 32 || !hex) return Fail(fmt::format("{}: not a machine id of 32 hexadecimal digits", path));
  // Only dashes are added and the letter case is kept: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

// getifaddrs reports every link once with an AF_PACKET entry, in the kernel's index order.
Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("getifaddrs: " + ErrorText(errno));
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr may be null. Entries of other families, such as a link's IPv4 and IPv6 addresses,
    // are skipped so that they do not repeat the link.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    NetworkInterface ni;
    ni.name = entry->ifa_name ? entry->ifa_name : "";
    ni.up = (entry->ifa_flags & IFF_UP) != 0;
    // sll_halen is the length the link states; the limit keeps the reads below inside the sll_addr
    // array. If those bytes are all zero, hardwareAddr stays empty.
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
