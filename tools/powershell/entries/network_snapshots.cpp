// The network snapshots of the diagnostic bundle on Linux: addresses, routes and links as `ip`
// shows them. Without `ip` the same facts come from the kernel's own tables, less pretty.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/platform/process.h"
#include "common/platform/system_info.h"
#include "entries/entries.h"

namespace qc::standin {

namespace {

// The bundle gives each command a few seconds; a hung `ip` must not use them all.
constexpr auto IpLimit = std::chrono::seconds(4);

// What `ip <args>` printed, or nullopt with the reason in `problem`.
std::optional<std::string> RunIp(std::vector<std::string> args, std::string& problem) {
  platform::ProcessOptions options;
  options.program = "ip";
  options.args = std::move(args);
  auto process = platform::Process::Start(options);
  if (!process) {
    problem = process.error().text;
    return std::nullopt;
  }
  auto outcome = process->WaitUntil(platform::Process::Clock::now() + IpLimit);
  if (!outcome) problem = outcome.error().text;
  else if (!outcome->has_value()) problem = "no answer within the time limit";
  else if (!(*outcome)->Success()) problem = (*outcome)->Text();
  else return process->StandardOutput();
  return std::nullopt;
}

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int NothingObtained(std::string_view what, const std::string& problem) {
  std::fprintf(stderr, "powershell.exe: %.*s cannot be read on this machine (ip: %s)\n", static_cast<int>(what.size()),
               what.data(), problem.c_str());
  return 1;
}

// The prefix length of a contiguous netmask.
int PrefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// The interfaces' addresses from getifaddrs, one line each.
std::optional<std::string> AddressesFromKernel() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::string out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) continue;
    out += fmt::format("{}: {} {}/{}{}\n", entry->ifa_name, entry->ifa_addr->sa_family == AF_INET ? "inet" : "inet6",
                       AddressText(entry->ifa_addr), PrefixLength(entry->ifa_netmask),
                       (entry->ifa_flags & IFF_UP) ? "" : " (down)");
  }
  ::freeifaddrs(list);
  return out;
}

// A hexadecimal field of the kernel's tables; 0 for anything else.
unsigned long Hex(std::string_view text) {
  unsigned long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

std::string Ipv4Text(const std::string& hex) {
  in_addr address{};
  // The kernel prints the address's bytes as one number in the machine's own order.
  address.s_addr = static_cast<in_addr_t>(Hex(hex));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string Ipv6Text(const std::string& hex) {
  in6_addr address{};
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    address.s6_addr[i] = static_cast<unsigned char>(Hex(std::string_view(hex).substr(2 * i, 2)));
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

// /proc/net/route and /proc/net/ipv6_route in `ip route`'s words; nullopt when neither is there.
std::optional<std::string> RoutesFromKernel() {
  std::ifstream v4("/proc/net/route"), v6("/proc/net/ipv6_route");
  if (!v4 && !v6) return std::nullopt;
  std::string out = "IPv4 Route Table\n";
  std::string line;
  std::getline(v4, line);  // the column names
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string device, destination, gateway, mask;
    unsigned flags = 0, refs = 0, use = 0, metric = 0;
    if (!(fields >> device >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric >> mask))
      continue;
    if (!(flags & RTF_UP)) continue;
    const int prefix = std::popcount(static_cast<std::uint32_t>(Hex(mask)));
    out += prefix == 0 ? std::string("default") : fmt::format("{}/{}", Ipv4Text(destination), prefix);
    if (flags & RTF_GATEWAY) out += " via " + Ipv4Text(gateway);
    out += fmt::format(" dev {} metric {}\n", device, metric);
  }
  out += "IPv6 Route Table\n";
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, device;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >> device))
      continue;
    // Only the main table's usable routes, as `ip -6 route show` lists them.
    const unsigned long routeFlags = Hex(flags);
    if (!(routeFlags & RTF_UP) || (routeFlags & (RTF_REJECT | RTF_LOCAL))) continue;
    const unsigned long bits = Hex(prefix);
    out += bits == 0 && Ipv6Text(destination) == "::" ? std::string("default")
                                                      : fmt::format("{}/{}", Ipv6Text(destination), bits);
    if (routeFlags & RTF_GATEWAY) out += " via " + Ipv6Text(nextHop);
    out += fmt::format(" dev {} metric {}\n", device, Hex(metric));
  }
  return out;
}

// The links as the platform layer lists them: name, state, hardware address.
std::optional<std::string> LinksFromKernel() {
  auto links = platform::NetworkInterfaces();
  if (!links) return std::nullopt;
  std::string out;
  int index = 0;
  for (const auto& link : *links) {
    std::vector<std::string> bytes;
    for (uint8_t b : link.hardwareAddr) bytes.push_back(fmt::format("{:02x}", b));
    out += fmt::format("{}: {}: state {}\n", ++index, link.name, link.up ? "UP" : "DOWN");
    if (!bytes.empty()) out += fmt::format("    link/ether {}\n", fmt::join(bytes, ":"));
  }
  return out;
}

// What `ip <args>` shows, else what the kernel's tables give.
int PrintIpOrKernel(std::vector<std::string> args, std::optional<std::string> (*fromKernel)(), std::string_view what) {
  std::string problem;
  auto shown = RunIp(std::move(args), problem);
  if (!shown) shown = fromKernel();
  if (!shown) return NothingObtained(what, problem);
  Print(*shown);
  return 0;
}

}  // namespace

int PrintNetworkConfiguration() {
  return PrintIpOrKernel({"address", "show"}, AddressesFromKernel, "the network addresses");
}

// Both families under headings, as netstat prints them; an empty table still has its heading.
int PrintRoutingTable() {
  std::string problem;
  auto v4 = RunIp({"route", "show"}, problem);
  if (!v4) {
    auto kernel = RoutesFromKernel();
    if (!kernel) return NothingObtained("the routing table", problem);
    Print(*kernel);
    return 0;
  }
  std::string ignored;
  auto v6 = RunIp({"-6", "route", "show"}, ignored);  // a machine without IPv6 has no table
  Print("IPv4 Route Table\n" + *v4 + "IPv6 Route Table\n" + v6.value_or(""));
  return 0;
}

int PrintNetworkAdapters() { return PrintIpOrKernel({"link", "show"}, LinksFromKernel, "the network adapters"); }

}  // namespace qc::standin
