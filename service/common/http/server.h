#pragma once
// The HTTP/WebSocket server on Beast. Every connection is served on a thread of its own, so a
// handler may block for as long as it needs without holding up the accept loop or other requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/http/router.h"

namespace qc::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  size_t max_body_bytes = 8 * 1024 * 1024;   // larger bodies answer 413
  size_t max_header_bytes = 64 * 1024;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};    // reading one request, not running its handler
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};   // keep-alive connection waiting for its next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};   // writing one answer to a client
  // Further connections are closed at once. Each costs a thread (two once upgraded to a
  // WebSocket); the desktop UI needs a handful, the cap only stops a runaway local client.
  size_t max_connections = 4096;
};

// The engine must outlive the server and every connection it serves. Destroying the server
// closes the listener and every connection waiting for I/O (one busy in a handler closes when the
// handler returns), and waits up to a few seconds for the connection threads to end.
class Server {
 public:
  Server(const Engine& engine, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();
  // Binds and listens; an error when the address cannot be taken.
  Status Listen();
  // Accepts until Shutdown(); returns when the listener is closed (at once without Listen()).
  void Serve();
  // Closes the listener from any thread; open connections are served to their end.
  void Shutdown();
  uint16_t bound_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::http
