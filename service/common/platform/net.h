#pragma once
// TCP as the services need it: a listen probe for the port guard, and a line-oriented client
// connection for OpenVPN's management interface. Error texts follow the "op tcp addr: reason" style.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qc::platform {

// Tries to listen on host:port and closes the listener at once; one address of the host that can
// be taken is enough.
Status ProbeListen(std::string_view host, uint16_t port);
// The same, but every address the host resolves to must be free: a client of the port may reach
// any of them, so a listener on one alone would answer in the real one's place.
Status ProbeListenAll(std::string_view host, uint16_t port);

// The local address the system would send from to reach ip:port, as text ("192.168.1.20"):
// a UDP socket is connected, which only picks the route; nothing is sent.
Result<std::string> LocalAddressToward(std::string_view ip, uint16_t port);

class TcpConnection {
 public:
  // `timeout` bounds the connect; none: the system's own limit.
  static Result<std::unique_ptr<TcpConnection>> Connect(std::string_view host, uint16_t port,
                                                        std::optional<std::chrono::milliseconds> timeout = {});
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Whatever has arrived, up to `size` bytes; 0 at the end of the stream. With `timeout`, an
  // error "i/o timeout" when nothing arrived in time.
  Result<size_t> Read(char* data, size_t size, std::optional<std::chrono::milliseconds> timeout = {});
  Status Write(std::string_view data);
  // Ends both directions; a Read blocked in another thread returns at once. Safe from any thread.
  void Shutdown();
  // Only from the thread that reads and writes.
  void Close();

  // The two ends as seen from here, e.g. to ask who is at the other end (FindPeerProcess).
  Result<TcpEndpoint> LocalEndpoint() const;
  Result<TcpEndpoint> RemoteEndpoint() const;

 private:
  // Makes the connected socket a connection, or says why it cannot be one; the socket stays the
  // caller's then.
  static Result<std::unique_ptr<TcpConnection>> Adopt(std::intptr_t socket);
  explicit TcpConnection(std::intptr_t socket, std::intptr_t ready = 0, std::intptr_t wake = 0)
      : fd_(socket), ready_(ready), wake_(wake) {}
  std::intptr_t fd_;  // a descriptor (POSIX) or a SOCKET (Windows); -1 once closed
  // Windows: shutdown() does not wake a blocked recv(), so the socket is non-blocking and Read and
  // Write wait on two events: the socket's own (data, room, the end) and one that Shutdown sets.
  std::intptr_t ready_;
  std::intptr_t wake_;
};

}  // namespace qc::platform
