/*
 * Blocks the calling thread until a socket is ready, a deadline passes or shutdown is raised, by
 * polling the socket together with the read end of a signal pair. Raise puts one byte into the
 * other end and nothing here takes it out, so the signal stays readable for later waits and for
 * several waiting threads at once. Both platform halves test shutdown first, then readiness, then
 * the deadline.
 */
#include "common/http/socket_wait.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace qc::http::detail {
namespace {

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounds up so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
  // deadline. A passed deadline gives 0, since a negative timeout would wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

#ifdef _WIN32

// WSAPoll takes sockets only: the signal is a connected loopback pair.
ShutdownSignal::ShutdownSignal() : readable_(INVALID_SOCKET), raise_(INVALID_SOCKET) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Port 0 lets the system pick a free one, which getsockname writes back into `address` for the
  // connect below.
  const bool listening = listener != INVALID_SOCKET &&
                         ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(listener, 1) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (listening) {
    raise_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (raise_ != INVALID_SOCKET && ::connect(raise_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      readable_ = ::accept(listener, nullptr, nullptr);
    }
  }
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  // A throwing constructor gets no destructor call, so the connected end has to be closed here.
  if (readable_ == INVALID_SOCKET) {
    if (raise_ != INVALID_SOCKET) ::closesocket(raise_);
    throw std::runtime_error("cannot make the server's shutdown signal");
  }
}

ShutdownSignal::~ShutdownSignal() {
  ::closesocket(readable_);
  ::closesocket(raise_);
}

void ShutdownSignal::Raise() {
  const char byte = 1;
  ::send(raise_, &byte, 1, 0);
}

WaitResult WaitFor(NativeSocket socket, bool write, const ShutdownSignal& signal,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    WSAPOLLFD fds[2] = {{socket, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0},
                        {signal.readable(), POLLRDNORM, 0}};
    const int ready = ::WSAPoll(fds, 2, MillisecondsUntil(deadline));
    if (ready < 0) return WaitResult::kReady;  // the next socket call reports the failure
    // Shutdown wins even when the socket is ready too, so a busy connection cannot hide it.
    if (fds[1].revents != 0) return WaitResult::kShutdown;
    if (fds[0].revents != 0) return WaitResult::kReady;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
  }
}

#else

ShutdownSignal::ShutdownSignal() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the server's shutdown signal");
  readable_ = ends[0];
  raise_ = ends[1];
}

ShutdownSignal::~ShutdownSignal() {
  ::close(readable_);
  ::close(raise_);
}

void ShutdownSignal::Raise() {
  const char byte = 1;
  [[maybe_unused]] auto ignored = ::write(raise_, &byte, 1);
}

WaitResult WaitFor(NativeSocket socket, bool write, const ShutdownSignal& signal,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {signal.readable(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsUntil(deadline));
    // An interrupted poll leaves both revents at 0, so it falls through to the deadline check and
    // polls again with the time still left.
    if (ready < 0 && errno != EINTR) return WaitResult::kReady;  // the next socket call reports the failure
    if (fds[1].revents != 0) return WaitResult::kShutdown;
    if (ready > 0 && fds[0].revents != 0) return WaitResult::kReady;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
  }
}

#endif

}  // namespace qc::http::detail
