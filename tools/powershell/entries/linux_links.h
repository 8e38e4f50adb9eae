#pragma once
// The machine's network links as the adapter and device entries need them.
#include <cstdint>
#include <string>
#include <vector>

namespace qc::standin {

struct Link {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool hasIPAddress = false;
  std::vector<uint8_t> mac;  // empty when the link has none (or only zeros)
};

// Every link in the kernel's index order.
std::vector<Link> ListLinks();

// /sys/class/net/<name>/tun_flags exists only for tun and tap devices.
bool IsTunTapDevice(const std::string& name);

}  // namespace qc::standin
