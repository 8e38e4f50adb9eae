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

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}
}  // namespace

Status ProbeListen(std::string_view host, uint16_t port) {
  auto list = Resolve(host, port, true);
  if (!list) return Fail(fmt::format("listen tcp {}:{}: {}", host, port, list.error().text));
  std::string error;
  for (addrinfo* ai = *list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) { error = Errno(errno); continue; }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (!ok) error = "bind: " + Errno(errno);
    ::close(fd);
    if (ok) { freeaddrinfo(*list); return {}; }
  }
  freeaddrinfo(*list);
  return Fail(fmt::format("listen tcp {}:{}: {}", host, port, error));
}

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
    error = fmt::format("dial tcp {}: {}", AddressText(ai->ai_addr),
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

Result<std::string> TcpConnection::ReadLine() {
  char chunk[4096];
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (fd_ < 0) return Fail("use of closed network connection");
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + Errno(errno));
    if (n == 0) {
      if (buffer_.empty()) return Fail("EOF");
      std::string rest = std::move(buffer_);
      buffer_.clear();
      return rest;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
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
