/*
 * Answers three device identity queries from the DMI product file, uname and the link list.
 * Answers go to standard output with CR LF line ends, and the return value is the exit status.
 * Only a failing uname gives 1.
 */
#include "entries/device_identity.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "entries/linux_links.h"

namespace qc::standin {

namespace {

constexpr const char* ProductNameFile = "/sys/class/dmi/id/product_name";

std::string ProductName() {
  // A file that cannot be opened reads as empty and so ends as "Unknown", like a blank name.
  std::ifstream in(ProductNameFile, std::ios::binary);
  std::string name(std::istreambuf_iterator<char>(in), {});
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
  return name.empty() ? "Unknown" : name;
}

}  // namespace

int PrintMachineModel() {
  std::printf("\r\nModel\r\n-----\r\n%s\r\n\r\n", ProductName().c_str());
  return 0;
}

int PrintSystemVersion() {
  utsname system{};
  if (::uname(&system) != 0) {
    std::fprintf(stderr, "powershell.exe: the system version cannot be read\n");
    return 1;
  }
  std::printf("%s\r\n", system.release);
  return 0;
}

int PrintFirstIPEnabledMac() {
  for (const Link& link : ListLinks()) {
    if (!link.up || link.loopback || !link.hasIPAddress) continue;
    // The first such adapter answers, even without a hardware address of its own.
    std::vector<std::string> bytes;
    // Bytes 0, 26 and 43 become "00", "1A" and "2B", joined as 00-1A-2B.
    for (uint8_t b : link.mac) bytes.push_back(fmt::format("{:02X}", b));
    if (!bytes.empty()) std::printf("%s\r\n", fmt::format("{}", fmt::join(bytes, "-")).c_str());
    return 0;
  }
  // No suitable link is still a success, with empty output.
  return 0;
}

}  // namespace qc::standin
