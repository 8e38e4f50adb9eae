#pragma once
// The HTTP/WebSocket server on Beast. Every connection is served on a thread of its own, so a
// handler may block for as long as it needs without holding up the accept loop or other requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "helpers/error.h"
#include "http/router.h"

namespace qc::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  size_t max_body_bytes = 8 * 1024 * 1024;   // larger bodies answer 413
  size_t max_header_bytes = 64 * 1024;
  std::chrono::seconds read_timeout{30};     // reading one request, not running its handler
  std::chrono::seconds idle_timeout{120};    // keep-alive connection waiting for its next request
  size_t max_connections = 512;              // further connections are closed at once
};

class Server {
 public:
  Server(const Engine& engine, ServerOptions options);
  ~Server();
  // Binds and listens; an error when the address cannot be taken.
  Status Listen();
  // Accepts until Shutdown(); returns when the listener is closed.
  void Serve();
  void Shutdown();
  uint16_t bound_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::http
