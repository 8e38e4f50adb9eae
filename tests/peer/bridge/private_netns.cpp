/*
 * Detaches the caller from its network namespace, then brings up loopback in the new one through
 * ioctls on a short-lived socket.
 */
#include "private_netns.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qc::peer {

Status EnterPrivateNetworkNamespace() {
  // Needs CAP_SYS_ADMIN, otherwise it fails with EPERM.
  if (unshare(CLONE_NEWNET) != 0) {
    return Fail(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
  }
  // A new namespace starts with loopback down; the server needs 127.0.0.1 there.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The socket is made after unshare, so the ioctls act on the new namespace's lo.
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  Status result;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    result = Fail(fmt::format("SIOCGIFFLAGS lo: {}", std::strerror(errno)));
  } else {
    // SIOCSIFFLAGS replaces the whole set, so IFF_UP is added to the flags just read.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      result = Fail(fmt::format("SIOCSIFFLAGS lo up: {}", std::strerror(errno)));
    }
  }
  close(fd);
  return result;
}

}  // namespace qc::peer
