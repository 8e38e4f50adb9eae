/*
 * Gathers the system's network links by merging the getifaddrs entries that share a name into one
 * Link each, and tells whether a link is a TUN/TAP device. If the list cannot be read, the result
 * is empty.
 */
#include "entries/linux_links.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>

namespace qc::standin {

namespace {

// The reference is valid only until the next link is added, since the vector may move its
// elements.
Link& LinkNamed(std::vector<Link>& links, const std::string& name) {
  auto found = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.name == name; });
  if (found != links.end()) return *found;
  links.emplace_back().name = name;
  return links.back();
}

}  // namespace

// getifaddrs lists each link's AF_PACKET entry first, in index order, then the IP addresses.
std::vector<Link> ListLinks() {
  std::vector<Link> links;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return links;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry can come without an address; its family could not be read below.
    if (!entry->ifa_name || !entry->ifa_addr) continue;
    Link& link = LinkNamed(links, entry->ifa_name);
    link.up = (entry->ifa_flags & IFF_UP) != 0;
    link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) link.hasIPAddress = true;
    if (family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    size_t length = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address, as loopback has, leaves mac empty.
    if (std::any_of(ll->sll_addr, ll->sll_addr + length, [](unsigned char b) { return b != 0; }))
      link.mac.assign(ll->sll_addr, ll->sll_addr + length);
  }
  ::freeifaddrs(list);
  return links;
}

// The kernel provides tun_flags only for TUN/TAP devices, so its existence is the answer.
bool IsTunTapDevice(const std::string& name) {
  struct stat st {};
  return ::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0;
}

}  // namespace qc::standin
