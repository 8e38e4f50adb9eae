// TCP over Winsock: the listen probe takes the port exclusively (SO_EXCLUSIVEADDRUSE), so a
// listener of any other account on the same address counts as taken.
#include "common/platform/net.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

// Winsock needs one start-up per process before any socket call; Asio does its own as well.
bool WinsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string SocketError(int err) {
  switch (err) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAECONNREFUSED: return "connect: connection refused";
    default: {
      std::string text = ErrorText(err);
      if (!text.empty() && text.back() == '.') text.pop_back();
      return text;
    }
  }
}

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

Result<addrinfo*> Resolve(std::string_view host, uint16_t port, bool passive) {
  if (!WinsockStarted()) return Fail("winsock: start-up failed");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", h, SocketError(rc)));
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
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = SocketError(::WSAGetLastError());
      free = false;
    } else {
      BOOL one = TRUE;
      ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
      free = ::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(s, 1) == 0;
      if (!free) error = "bind: " + SocketError(::WSAGetLastError());
      ::closesocket(s);
    }
    if (free != all) break;  // one free address settles "one", one taken settles "all"
  }
  ::freeaddrinfo(*list);
  if (free) return {};
  return Fail(fmt::format("listen tcp {}:{}: {}", host, port, error));
}

// Connects `s`, waiting at most `timeout` when one is given; 0 or the socket error.
int ConnectWithin(SOCKET s, const addrinfo* ai, std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 ? 0 : ::WSAGetLastError();
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  int err = 0;
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      WSAPOLLFD pfd{s, POLLOUT, 0};
      int ready = ::WSAPoll(&pfd, 1, static_cast<INT>(timeout->count()));
      if (ready == 0) {
        err = WSAETIMEDOUT;
      } else {
        int length = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length);
      }
    }
  }
  nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return err;
}

Result<TcpEndpoint> EndpointOf(std::intptr_t handle, bool local) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  SOCKET s = AsSocket(handle);
  if ((local ? ::getsockname(s, sa, &length) : ::getpeername(s, sa, &length)) != 0)
    return Fail(std::string(local ? "getsockname: " : "getpeername: ") + SocketError(::WSAGetLastError()));
  return Endpoint(sa);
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
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = SocketError(::WSAGetLastError());
      continue;
    }
    int err = ConnectWithin(s, ai, timeout);
    if (err == 0) {
      ::freeaddrinfo(*list);
      return std::unique_ptr<TcpConnection>(new TcpConnection(static_cast<std::intptr_t>(s)));
    }
    error = fmt::format("dial tcp {}: {}", EndpointText(Endpoint(ai->ai_addr)),
                        err == WSAETIMEDOUT ? std::string("i/o timeout") : SocketError(err));
    ::closesocket(s);
  }
  ::freeaddrinfo(*list);
  return Fail(error);
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() {
  if (fd_ != -1) {
    ::closesocket(AsSocket(fd_));
    fd_ = -1;
  }
}

Result<size_t> TcpConnection::Read(char* data, size_t size, std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ == -1) return Fail("use of closed network connection");
  SOCKET s = AsSocket(fd_);
  // Waits in short polls, so that Shutdown from another thread ends the wait within one of them.
  constexpr auto Slice = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (shut_) return 0;
    auto wait = Slice;
    if (timeout) {
      const auto left = *timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::milliseconds::zero()) return Fail("read: i/o timeout");
      wait = std::min(wait, left);
    }
    WSAPOLLFD pfd{s, POLLRDNORM, 0};
    int ready = ::WSAPoll(&pfd, 1, static_cast<INT>(wait.count()));
    if (ready < 0) return Fail("read: " + SocketError(::WSAGetLastError()));
    if (ready > 0) break;
  }
  int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  int n = ::recv(s, data, chunk, 0);
  if (n < 0) return Fail("read: " + SocketError(::WSAGetLastError()));
  return static_cast<size_t>(n);
}

Result<TcpEndpoint> TcpConnection::LocalEndpoint() const { return EndpointOf(fd_, true); }
Result<TcpEndpoint> TcpConnection::RemoteEndpoint() const { return EndpointOf(fd_, false); }

void TcpConnection::Shutdown() {
  shut_ = true;
  if (fd_ != -1) ::shutdown(AsSocket(fd_), SD_BOTH);
}

Status TcpConnection::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ == -1) return Fail("use of closed network connection");
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    int n = ::send(AsSocket(fd_), data.data() + done, chunk, 0);
    if (n < 0) return Fail("write: " + SocketError(::WSAGetLastError()));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace qc::platform
