/*
 * Resolves a host to socket addresses, opens, binds or connects TCP sockets on them, and moves
 * bytes over an adopted connection. Sockets travel as plain descriptor numbers until
 * TcpConnection::Adopt takes one over; before that the holder must release it with CloseSocket,
 * since neither Listen nor ConnectSocket closes it on failure. Errors come back as text built from
 * errno, so errno is read before another system call can overwrite it. LocalAddressToward stands
 * apart: it asks the routing table through a datagram socket of its own.
 */
#include "common/platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/internal/net_internal.h"
#include "common/platform/os_error.h"

namespace qc::platform {

namespace {
// Two common codes get fixed wording; the refused one already carries its "connect: " prefix, so
// callers add none.
std::string Errno(int err) {
  switch (err) {
    case EADDRINUSE: return "address already in use";
    case ECONNREFUSED: return "connect: connection refused";
    default: return ErrnoMessage(err);
  }
}

// Anything that is not AF_INET is read as IPv6, so callers must pass one of these two families.
TcpEndpoint Endpoint(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // The port is stored in network byte order: 8080 lies in memory as 0x1F 0x90, which a
    // little-endian machine would read as 36895 without ntohs.
    return {text, ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return {text, ntohs(in6->sin6_port)};
}

const sockaddr* AddressOf(const detail::SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data());
}
}  // namespace

Result<std::vector<detail::SocketAddress>> detail::Resolve(std::string_view host, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string h(host), p = std::to_string(port);
  // getaddrinfo returns its own error codes, which is why the failure is worded by gai_strerror
  // and not by Errno.
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", h, gai_strerror(rc)));
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    // The address bytes are copied because freeaddrinfo below releases the memory that ai_addr
    // points into.
    addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                         std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen), Endpoint(ai->ai_addr)});
  }
  freeaddrinfo(list);
  return addresses;
}

Result<std::intptr_t> detail::OpenSocket(const SocketAddress& address) {
  int fd = ::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return Fail(Errno(errno));
  return fd;
}

void detail::CloseSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

Status detail::Listen(std::intptr_t socket, const SocketAddress& address) {
  const int fd = static_cast<int>(socket);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The || stops at the first call that fails, so errno belongs to bind or to listen, whichever it
  // was.
  if (::bind(fd, AddressOf(address), static_cast<socklen_t>(address.bytes.size())) != 0 || ::listen(fd, 1) != 0)
    return Fail(Errno(errno));
  return {};
}

// Without a timeout this is a plain blocking connect. With one, the socket is made non-blocking,
// poll waits until it is writable, and the saved flags are put back once connected so that later
// reads and writes block again.
Status detail::ConnectSocket(std::intptr_t socket, const SocketAddress& address,
                             std::optional<std::chrono::milliseconds> timeout) {
  const int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFL);
  if (timeout) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, AddressOf(address), static_cast<socklen_t>(address.bytes.size()));
  int err = rc == 0 ? 0 : errno;
  // EINPROGRESS only says that the attempt has started; any other code is already the final result
  // and skips the wait.
  if (rc != 0 && timeout && err == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(timeout->count()));
    if (ready == 0) err = ETIMEDOUT;
    else {
      // Writable means finished, not succeeded: SO_ERROR holds the outcome, 0 for a connection or
      // a code such as ECONNREFUSED.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  // ETIMEDOUT may come from the poll above or from the kernel giving up by itself; both read the
  // same to the caller.
  if (err != 0) return Fail(err == ETIMEDOUT ? std::string("i/o timeout") : Errno(err));
  if (timeout) ::fcntl(fd, F_SETFL, flags);
  return {};
}

Result<std::unique_ptr<TcpConnection>> TcpConnection::Adopt(std::intptr_t socket) {
  return std::unique_ptr<TcpConnection>(new TcpConnection(socket));
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The mark makes a second Close, such as the destructor's, do nothing; otherwise it could
    // close an unrelated descriptor that has since been given the same number.
    fd_ = -1;
  }
}

// Returns as soon as some bytes are there, possibly fewer than size. For a non-zero size, 0 means
// that the peer has ended its sending side.
Result<size_t> TcpConnection::Read(char* data, size_t size, std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return Fail("use of closed network connection");
  if (timeout) {
    pollfd pfd{static_cast<int>(fd_), POLLIN, 0};
    int ready;
    do ready = ::poll(&pfd, 1, static_cast<int>(timeout->count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return Fail(std::string("read: ") + Errno(errno));
    if (ready == 0) return Fail("read: i/o timeout");
  }
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + Errno(errno));
    return static_cast<size_t>(n);
  }
}

namespace {
Result<TcpEndpoint> EndpointOf(std::intptr_t fd, bool local) {
  // sockaddr_storage is large enough for either family, so the kernel never has to cut the address
  // short.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  if ((local ? ::getsockname(fd, sa, &length) : ::getpeername(fd, sa, &length)) != 0)
    return Fail(std::string(local ? "getsockname: " : "getpeername: ") + Errno(errno));
  return Endpoint(sa);
}
}  // namespace

Result<TcpEndpoint> TcpConnection::LocalEndpoint() const { return EndpointOf(fd_, true); }
Result<TcpEndpoint> TcpConnection::RemoteEndpoint() const { return EndpointOf(fd_, false); }

void TcpConnection::Shutdown() {
  // The descriptor stays open, so a thread blocked in recv wakes up while the number cannot yet be
  // reused; Close still has to follow.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConnection::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ < 0) return Fail("use of closed network connection");
    // send may take only part: of 10 bytes it may accept 6, and the next round offers the
    // remaining 4 from offset 6. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of
    // a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + Errno(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {
// ip:port as a socket address; false when ip is no numeric address.
bool NumericAddress(const std::string& ip, uint16_t port, sockaddr_storage& address, socklen_t& length) {
  // Cleared first so that fields not set below, such as the IPv6 scope and flow label, are zero.
  address = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof *in;
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
    return true;
  }
  return false;
}
}  // namespace

Result<std::string> LocalAddressToward(std::string_view ip, uint16_t port) {
  const std::string host(ip);
  const std::string target = EndpointText({host, port});
  sockaddr_storage remote{};
  socklen_t remoteLength = 0;
  if (!NumericAddress(host, port, remote, remoteLength))
    return Fail(fmt::format("dial udp {}: address {}: not an IP address", target, host));

  const int fd = ::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("dial udp {}: socket: {}", target, ErrorText(errno)));
  // A datagram connect only fixes the route and the source address; nothing goes out.
  std::string error;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0)
    error = "connect: " + ErrorText(errno);
  else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    error = "getsockname: " + ErrorText(errno);
  ::close(fd);
  // The message was composed before close, which may change errno.
  if (!error.empty()) return Fail(fmt::format("dial udp {}: {}", target, error));
  return Endpoint(reinterpret_cast<const sockaddr*>(&local)).address;
}

}  // namespace qc::platform
