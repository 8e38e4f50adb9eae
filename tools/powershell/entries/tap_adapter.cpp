/*
 * Derives a GUID from a link's name and prints those of the links a predicate selects, while the
 * driver commands only check that the tun device node exists. Nothing is stored: each GUID is
 * computed afresh, so separate listings agree only while the hash and its layout stay unchanged.
 */
#include "entries/tap_adapter.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "entries/linux_links.h"

namespace qc::standin {

namespace {

constexpr const char* TunDriver = "/dev/net/tun";

// FNV-1a, wrapping modulo 2^64. Bytes are read as unsigned so that those above 0x7f do not
// sign-extend into the upper bits.
uint64_t Fnv1a(std::string_view text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool HasTunDriver() {
  struct stat st {};
  return ::stat(TunDriver, &st) == 0;
}

// Both listings run ./openvpn.exe in the working folder; without it PowerShell fails the line.
bool OpenVPNIsHere() {
  struct stat st {};
  if (::stat("./openvpn.exe", &st) == 0) return true;
  std::fprintf(stderr,
               "./openvpn.exe : The term './openvpn.exe' is not recognized as the name of a cmdlet, function, "
               "script file, or operable program.\n");
  return false;
}

// Finding no matching link still counts as success: nothing is printed and the status is 0.
int PrintGuidsOf(bool (*selected)(const Link&)) {
  if (!OpenVPNIsHere()) return 1;
  for (const Link& link : ListLinks())
    if (selected(link)) std::printf("%s\r\n", LinkGuid(link.name).c_str());
  return 0;
}

int WithTunDriver(const char* done) {
  if (!HasTunDriver()) {
    std::fprintf(stderr, "tapinstall.exe: %s is missing: this machine has no tun/tap driver\n", TunDriver);
    return 1;
  }
  std::printf("%s\n", done);
  return 0;
}

}  // namespace

std::string LinkGuid(std::string_view name) {
  uint64_t high = Fnv1a(name, 0xcbf29ce484222325ULL);
  // Starting from the first result makes this half differ from it; the 128 bits are then cut as
  // 32, 16 and 16 from high, 16 and 48 from low.
  uint64_t low = Fnv1a(name, high);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", high >> 32, (high >> 16) & 0xffff, high & 0xffff,
                     low >> 48, low & 0xffffffffffffULL);
}

int PrintTapAdapterGuids() {
  return PrintGuidsOf([](const Link& link) { return IsTunTapDevice(link.name); });
}

int PrintActiveAdapterGuids() {
  return PrintGuidsOf([](const Link& link) { return link.up && !link.loopback; });
}

int RemoveTapDevices() { return WithTunDriver("tun/tap devices are made on demand here: no tap0901 device to remove."); }

int InstallTapDevice() { return WithTunDriver("tun/tap devices are made on demand here: the driver is ready."); }

}  // namespace qc::standin
