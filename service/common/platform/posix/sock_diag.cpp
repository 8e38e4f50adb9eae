/*
 * Asks the kernel over netlink for the one TCP socket that matches a pair of ends. Each thread
 * keeps its own netlink socket and numbers its queries, so an answer can be matched to its
 * question. A query ends in a socket, in an empty optional when the kernel knows none, or in an
 * error. Unless a matching answer arrived, a scope guard closes the netlink socket on the way out
 * and the next query opens another.
 */
#include "common/platform/posix/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/os_error.h"

namespace qc::platform::posix {
namespace {

// One netlink socket per looking-up thread, kept open: opening one costs more than the query.
// Dropped after a failure, so the next query starts on a fresh one.
class NetlinkSocket {
 public:
  // Opens the socket on first use and again after Drop. On failure it returns a negative value
  // with errno still set by socket(), which the caller reports.
  int get() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      const timeval limit{1, 0};  // the kernel answers at once; this only bounds a surprise
      if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd_;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The counter is not reset by Drop, so numbering continues across a reopened socket.
  uint32_t NextSequence() { return ++sequence_; }
  ~NetlinkSocket() { Drop(); }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

// The address words are copied unchanged in network byte order; only the port is converted to host
// order.
DiagEnd EndOf(const __be32 (&address)[4], __be16 port) {
  DiagEnd end;
  std::memcpy(end.address.data(), address, sizeof address);
  end.port = ntohs(port);
  return end;
}

}  // namespace

Result<std::optional<DiagSocket>> LookUpTcpSocket(int family, const DiagEnd& own, const DiagEnd& other) {
  thread_local NetlinkSocket diag;
  // Every return before ok is set closes the netlink socket, so a late answer cannot linger in its
  // queue. The error text is built before this destructor runs, so close() cannot disturb errno
  // first.
  struct DropOnFailure {
    NetlinkSocket& diag;
    bool ok = false;
    ~DropOnFailure() {
      if (!ok) diag.Drop();
    }
  } guard{diag};
  const int nl = diag.get();
  if (nl < 0) return Fail("sock_diag: " + ErrorText(errno));
  const uint32_t sequence = diag.NextSequence();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the exact four-tuple only
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set, so the request excludes no TCP state.
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(own.port);
  id.idiag_dport = htons(other.port);
  std::memcpy(id.idiag_src, own.address.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, other.address.data(), sizeof id.idiag_dst);
  // The caller has no kernel cookie for the socket, so the match rests on the addresses and ports
  // alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Fail("sock_diag: " + ErrorText(errno));

  // The bytes are read in place as nlmsghdr, which needs that type's alignment.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  ssize_t n;
  do {
    n = ::recv(nl, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // This includes the receive timeout of one second.
  if (n < 0) return Fail("sock_diag: " + ErrorText(errno));

  int length = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_seq != sequence) continue;  // a late answer to an earlier query
    guard.ok = true;                         // the kernel answered: the socket is fine
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // The kernel sends errno values negated. "No such socket" is an ordinary result, not a
      // failure.
      if (error->error == -ENOENT) return std::optional<DiagSocket>();
      return Fail("sock_diag: " + ErrorText(-error->error));
    }
    // The length is checked before the cast, so a message too short for inet_diag_msg is never
    // read as one.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return std::optional<DiagSocket>(DiagSocket{found->idiag_state, found->idiag_uid, found->idiag_inode,
                                                EndOf(found->id.idiag_src, found->id.idiag_sport),
                                                EndOf(found->id.idiag_dst, found->id.idiag_dport)});
  }
  // Reached when the datagram held no usable answer, for example only one with an older sequence
  // number.
  return Fail("sock_diag: no answer");
}

}  // namespace qc::platform::posix
