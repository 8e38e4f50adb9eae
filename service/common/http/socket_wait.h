#pragma once
// Waiting on one connection's socket from the thread that serves it, without an event loop:
// one poll per wait instead of a timer and a reactor round trip.
#include <chrono>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace qc::http::detail {

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// Raised once when the server goes away; every wait of its connection threads then ends at once.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  void Raise();
  NativeSocket readable() const { return readable_; }  // readable once raised; nobody reads it

 private:
  NativeSocket readable_;
  NativeSocket raise_;
};

enum class WaitResult { kReady, kTimeout, kShutdown };

// Waits until `socket` can be read (or written, with `write`), the deadline passes or the
// signal is raised. A socket that is closed or failed counts as ready: the next call says why.
WaitResult WaitFor(NativeSocket socket, bool write, const ShutdownSignal& signal,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace qc::http::detail
