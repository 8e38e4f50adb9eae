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
#include <vector>

#include "common/platform/internal/net_internal.h"
#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

// Winsock needs one start-up per process before any socket call; Asio does its own as well.
bool WinsockStarted() {
  // The function-local static runs the lambda once, even when several threads arrive together, and
  // keeps its outcome: after a failed start-up later calls report false without another try.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Two frequent codes get fixed wording. The rest take the system's text without its closing full
// stop, because the result usually ends up inside a longer message.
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

// A family other than AF_INET is read as IPv6. Both port fields are in network byte order: the
// bytes 0x1F 0x90 come out of ntohs as 8080.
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

const sockaddr* AddressOf(const detail::SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

// Connects `s`, waiting at most `timeout` when one is given; 0 or the socket error.
int ConnectWithin(SOCKET s, const sockaddr* to, int length, std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return ::connect(s, to, length) == 0 ? 0 : ::WSAGetLastError();
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  int err = 0;
  if (::connect(s, to, length) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // select, not WSAPoll: before Windows 10 2004 WSAPoll never reports a failed connect. A
      // failed one shows in the exception set, and SO_ERROR says why.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const long long ms = std::max<long long>(timeout->count(), 0);
      timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
      const int ready = ::select(0, nullptr, &writable, &failed, &limit);
      if (ready == SOCKET_ERROR) {
        err = ::WSAGetLastError();
      } else if (ready == 0) {
        err = WSAETIMEDOUT;
      } else {
        int length = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) != 0)
          err = ::WSAGetLastError();
        else if (err == 0 && FD_ISSET(s, &failed))
          err = WSAECONNREFUSED;  // failed, though the reason was not kept
      }
    }
  }
  nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return err;
}

using Clock = std::chrono::steady_clock;

// The events a connection waits on: `ready` is the socket's own, set when data, room to write or
// the end arrive; `wake` is set by Shutdown. 0 or the socket error.
int WatchSocket(SOCKET s, WSAEVENT& ready, WSAEVENT& wake) {
  // These are manual-reset events: once Shutdown sets `wake` it stays set, so every later check
  // sees it. WSAEventSelect also makes the socket nonblocking, which is why Read and Write meet
  // WSAEWOULDBLOCK.
  ready = ::WSACreateEvent();
  wake = ::WSACreateEvent();
  int err = 0;
  if (ready == WSA_INVALID_EVENT || wake == WSA_INVALID_EVENT ||
      ::WSAEventSelect(s, ready, FD_READ | FD_WRITE | FD_CLOSE) != 0)
    err = ::WSAGetLastError();
  // The error was fetched before these calls, which could replace it. The socket itself is left
  // open.
  if (err != 0) {
    if (ready != WSA_INVALID_EVENT) ::WSACloseEvent(ready);
    if (wake != WSA_INVALID_EVENT) ::WSACloseEvent(wake);
  }
  return err;
}

// After Failed the reason is still in WSAGetLastError().
enum class Woke { Socket, Shutdown, Deadline, Failed };

// Waits until the socket may have news for recv() or send(), Shutdown was called or the deadline
// passed. Shutdown wins when both happened.
Woke Await(SOCKET s, WSAEVENT ready, WSAEVENT wake, Clock::time_point deadline) {
  DWORD wait = WSA_INFINITE;
  if (deadline != Clock::time_point::max()) {
    // Rounding up makes 0.3 ms wait 1 ms instead of counting as expired. The cap below
    // WSA_INFINITE keeps a very distant deadline from turning into an endless wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Woke::Deadline;
    wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), WSA_INFINITE - 1));
  }
  // `wake` stands first because the wait reports the lowest index that is set; this gives Shutdown
  // its precedence.
  WSAEVENT events[] = {wake, ready};
  const DWORD woke = ::WSAWaitForMultipleEvents(2, events, FALSE, wait, FALSE);
  if (woke == WSA_WAIT_TIMEOUT) return Woke::Deadline;
  if (woke == WSA_WAIT_EVENT_0) return Woke::Shutdown;
  if (woke != WSA_WAIT_EVENT_0 + 1) return Woke::Failed;
  // Left set, `ready` would end the next wait at once and the caller would spin. The events found
  // are not looked at: the caller learns what happened by repeating its recv() or send().
  WSANETWORKEVENTS happened{};
  if (::WSAEnumNetworkEvents(s, ready, &happened) != 0) return Woke::Failed;  // also resets `ready`
  return Woke::Socket;
}

// A wait of zero only looks; the event stays set for the next check.
bool ShutDown(WSAEVENT wake) { return ::WSAWaitForMultipleEvents(1, &wake, FALSE, 0, FALSE) == WSA_WAIT_EVENT_0; }

// A closed connection passes -1 here, which is INVALID_SOCKET, so the query fails and the caller
// gets an error instead of an endpoint.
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

// Looks up IPv4 and IPv6 addresses for TCP. It also starts Winsock, which OpenSocket relies on
// without checking.
Result<std::vector<detail::SocketAddress>> detail::Resolve(std::string_view host, uint16_t port, bool passive) {
  if (!WinsockStarted()) return Fail("winsock: start-up failed");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  // On Windows getaddrinfo returns Winsock error codes, so SocketError can word them.
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", h, SocketError(rc)));
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The bytes are copied because the list is freed before the addresses are used.
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                         std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen), Endpoint(ai->ai_addr)});
  }
  ::freeaddrinfo(list);
  return addresses;
}

// The caller owns the handle until it closes it or Adopt succeeds. The no-inherit flag keeps the
// socket out of child processes, which could otherwise hold the port or the connection open after
// we close it.
Result<std::intptr_t> detail::OpenSocket(const SocketAddress& address) {
  SOCKET s = ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(SocketError(::WSAGetLastError()));
  return static_cast<std::intptr_t>(s);
}

void detail::CloseSocket(std::intptr_t socket) { ::closesocket(AsSocket(socket)); }

Status detail::Listen(std::intptr_t socket, const SocketAddress& address) {
  SOCKET s = AsSocket(socket);
  BOOL one = TRUE;
  // Without it another account's socket could take the address from under the listener.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return Fail("exclusive use: " + SocketError(::WSAGetLastError()));
  if (::bind(s, AddressOf(address), static_cast<int>(address.bytes.size())) != 0 || ::listen(s, 1) != 0)
    return Fail(SocketError(::WSAGetLastError()));
  return {};
}

// WSAETIMEDOUT comes from our own limit or from the system giving up by itself; both read "i/o
// timeout".
Status detail::ConnectSocket(std::intptr_t socket, const SocketAddress& address,
                             std::optional<std::chrono::milliseconds> timeout) {
  const int err = ConnectWithin(AsSocket(socket), AddressOf(address), static_cast<int>(address.bytes.size()), timeout);
  if (err == 0) return {};
  return Fail(err == WSAETIMEDOUT ? std::string("i/o timeout") : SocketError(err));
}

// On success the connection owns the socket and both events. On failure the events are already
// closed and the socket still belongs to the caller.
Result<std::unique_ptr<TcpConnection>> TcpConnection::Adopt(std::intptr_t socket) {
  WSAEVENT ready = WSA_INVALID_EVENT, wake = WSA_INVALID_EVENT;
  if (int err = WatchSocket(AsSocket(socket), ready, wake); err != 0) return Fail(SocketError(err));
  return std::unique_ptr<TcpConnection>(
      new TcpConnection(socket, reinterpret_cast<std::intptr_t>(ready), reinterpret_cast<std::intptr_t>(wake)));
}

TcpConnection::~TcpConnection() { Close(); }

// The members are reset to -1 and 0 as they are released, so a second call, or the destructor
// after an explicit Close, does nothing.
void TcpConnection::Close() {
  if (fd_ != -1) {
    ::closesocket(AsSocket(fd_));
    fd_ = -1;
  }
  for (std::intptr_t* event : {&ready_, &wake_}) {
    if (*event) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(*event));
    *event = 0;
  }
}

// Returns as soon as some bytes are there, not when `size` is reached. 0 means the peer ended its
// side or Shutdown was called. The deadline is fixed once, so wake-ups without data do not extend
// it.
Result<size_t> TcpConnection::Read(char* data, size_t size, std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ == -1) return Fail("use of closed network connection");
  SOCKET s = AsSocket(fd_);
  auto ready = reinterpret_cast<WSAEVENT>(ready_), wake = reinterpret_cast<WSAEVENT>(wake_);
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  for (;;) {
    // Checked ahead of recv(), so that data still buffered after a Shutdown is not handed out.
    if (ShutDown(wake)) return 0;
    // Trying before waiting means that even a timeout of zero delivers what has already arrived.
    const int n = ::recv(s, data, chunk, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail("read: " + SocketError(err));
    switch (Await(s, ready, wake, deadline)) {
      case Woke::Socket: break;
      case Woke::Shutdown: return 0;
      case Woke::Deadline: return Fail("read: i/o timeout");
      case Woke::Failed: return Fail("read: " + SocketError(::WSAGetLastError()));
    }
  }
}

Result<TcpEndpoint> TcpConnection::LocalEndpoint() const { return EndpointOf(fd_, true); }
Result<TcpEndpoint> TcpConnection::RemoteEndpoint() const { return EndpointOf(fd_, false); }

// The handles stay open here; setting `wake` releases a Read or Write that is waiting in Await,
// and Close frees them later.
void TcpConnection::Shutdown() {
  if (fd_ != -1) ::shutdown(AsSocket(fd_), SD_BOTH);
  if (wake_) ::WSASetEvent(reinterpret_cast<WSAEVENT>(wake_));
}

// Sends everything or fails; after a failure part of the data may already be out. send() may take
// less than offered, so `done` advances by what it accepted. Chunks are capped at 1 GiB to fit its
// int length.
Status TcpConnection::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ == -1) return Fail("use of closed network connection");
    SOCKET s = AsSocket(fd_);
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    int n = ::send(s, data.data() + done, chunk, 0);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail("write: " + SocketError(err));
    // No room until the peer reads: wait as a blocking send would, but not past a Shutdown.
    switch (Await(s, reinterpret_cast<WSAEVENT>(ready_), reinterpret_cast<WSAEVENT>(wake_), Clock::time_point::max())) {
      case Woke::Socket: break;
      case Woke::Shutdown: return Fail("write: " + SocketError(WSAESHUTDOWN));
      // Not reached through a timeout, as the wait above has no deadline.
      case Woke::Deadline:
      case Woke::Failed: return Fail("write: " + SocketError(::WSAGetLastError()));
    }
  }
  return {};
}

// A datagram connect only fixes the route and the source address; nothing goes out.
Result<std::string> LocalAddressToward(std::string_view ip, uint16_t port) {
  const std::string host(ip);
  const std::string target = EndpointText({host, port});
  if (!WinsockStarted()) return Fail(fmt::format("dial udp {}: winsock: start-up failed", target));
  sockaddr_storage remote{};
  int remoteLength = 0;
  // Both pointers view the same storage; the parse that succeeds decides family, port and length.
  auto* in = reinterpret_cast<sockaddr_in*>(&remote);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    remoteLength = sizeof *in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    remoteLength = sizeof *in6;
  } else {
    return Fail(fmt::format("dial udp {}: address {}: not an IP address", target, host));
  }

  SOCKET s = ::WSASocketW(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(fmt::format("dial udp {}: socket: {}", target, SocketError(::WSAGetLastError())));
  std::string error;
  sockaddr_storage local{};
  int localLength = sizeof local;
  // Once connected, getsockname reports the source address that routing chose. The error text is
  // built before closesocket(), which could overwrite the last error.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0)
    error = "connect: " + SocketError(::WSAGetLastError());
  else if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    error = "getsockname: " + SocketError(::WSAGetLastError());
  ::closesocket(s);
  if (!error.empty()) return Fail(fmt::format("dial udp {}: {}", target, error));
  return Endpoint(reinterpret_cast<const sockaddr*>(&local)).address;
}

}  // namespace qc::platform
