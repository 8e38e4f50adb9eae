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

#include "common/platform/os_error.h"

namespace qc::platform {

namespace {
std::string Errno(int err) {
  switch (err) {
    case EADDRINUSE: return "address already in use";
    case ECONNREFUSED: return "connect: connection refused";
    default: return ErrnoMessage(err);
  }
}


// Resolves host:port (localhost may give both address families; the first that works wins).
Result<addrinfo*> Resolve(std::string_view host, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", h, gai_strerror(rc)));
  return list;
}

TcpEndpoint Endpoint(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return {text, ntohs(in6->sin6_port)};
}

// Tries each address of host:port; `all`: every one must be free, else one is enough.
Status Probe(std::string_view host, uint16_t port, bool all) {
  auto list = Resolve(host, port, true);
  if (!list) return Fail(fmt::format("listen tcp {}:{}: {}", host, port, list.error().text));
  std::string error;
  bool free = false;
  for (addrinfo* ai = *list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = Errno(errno);
      free = false;
    } else {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      free = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
      if (!free) error = "bind: " + Errno(errno);
      ::close(fd);
    }
    if (free != all) break;  // one free address settles "one", one taken settles "all"
  }
  freeaddrinfo(*list);
  if (free) return {};
  return Fail(fmt::format("listen tcp {}:{}: {}", host, port, error));
}
}  // namespace

Status ProbeListen(std::string_view host, uint16_t port) { return Probe(host, port, false); }
Status ProbeListenAll(std::string_view host, uint16_t port) { return Probe(host, port, true); }

Result<std::unique_ptr<TcpConnection>> TcpConnection::Connect(std::string_view host, uint16_t port,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  auto list = Resolve(host, port, false);
  if (!list) return Fail(fmt::format("dial tcp {}:{}: {}", host, port, list.error().text));
  std::string error = "no address";
  for (addrinfo* ai = *list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) { error = Errno(errno); continue; }
    int flags = ::fcntl(fd, F_GETFL);
    if (timeout) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && timeout && err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(timeout->count()));
      if (ready == 0) err = ETIMEDOUT;
      else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      if (timeout) ::fcntl(fd, F_SETFL, flags);
      freeaddrinfo(*list);
      return std::unique_ptr<TcpConnection>(new TcpConnection(fd));
    }
    error = fmt::format("dial tcp {}: {}", EndpointText(Endpoint(ai->ai_addr)),
                       err == ETIMEDOUT ? std::string("i/o timeout") : Errno(err));
    ::close(fd);
  }
  freeaddrinfo(*list);
  return Fail(error);
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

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
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConnection::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ < 0) return Fail("use of closed network connection");
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + Errno(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace qc::platform
