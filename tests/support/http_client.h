#pragma once
// Blocking HTTP/1.1 and WebSocket clients for tests, with a time limit on every call. The raw
// connection sends arbitrary bytes (malformed, slow or oversized requests).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/http/http.h"

namespace qc::testing {

using namespace std::chrono_literals;

struct HttpResult {
  int status = 0;
  std::vector<http::Header> headers;  // in arrival order
  std::string body;

  // First value of the header, name compared without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// One request on a connection of its own. A Host header is sent as "host:port" unless
// `headers` carries one.
Result<HttpResult> Request(std::string_view method, std::string_view host, uint16_t port, std::string_view target,
                           const std::vector<http::Header>& headers = {}, std::string_view body = {},
                           std::chrono::milliseconds timeout = 5s);

class RawConnection {
 public:
  static Result<std::unique_ptr<RawConnection>> Open(std::string_view host, uint16_t port,
                                                     std::chrono::milliseconds timeout = 5s);
  ~RawConnection();
  Status Send(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // Reads one HTTP answer (`to_head`: the answer to a HEAD request, which has no body).
  Result<HttpResult> ReadResponse(std::chrono::milliseconds timeout = 5s, bool to_head = false);
  // Reads until the server closes the connection; an error if it is still open after `timeout`.
  Result<std::string> ReadUntilClosed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit RawConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `bytes` as they are and reads one answer.
Result<HttpResult> RawRequest(std::string_view host, uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds timeout = 5s);

struct WebSocketOptions {
  std::optional<std::string> origin;
  std::optional<std::string> host;  // default "host:port"
  // A client that never reads: a small receive buffer so that the server's writes stall soon.
  bool never_read = false;
};

class WebSocketClient {
 public:
  // Connects and performs the handshake on `path`; a refused handshake is an error that
  // names the HTTP status.
  static Result<std::unique_ptr<WebSocketClient>> Connect(std::string_view host, uint16_t port, std::string_view path,
                                                          const WebSocketOptions& options = {},
                                                          std::chrono::milliseconds timeout = 5s);
  ~WebSocketClient();
  Status SendText(std::string_view data, std::chrono::milliseconds timeout = 5s);
  Status SendBinary(std::string_view data, std::chrono::milliseconds timeout = 5s);
  // Sends a close frame with `code` (the closing handshake's first half).
  Status SendClose(uint16_t code = 1000, std::chrono::milliseconds timeout = 5s);
  // The next message's payload; an error when the connection ends or nothing arrives in time
  // (after a time-out the client is closed).
  Result<std::string> ReadText(std::chrono::milliseconds timeout = 5s);
  // The status code of the close frame the server sent, once a read has failed on it; 0 before.
  uint16_t close_code() const;
  // Ends the TCP connection at once.
  void Close();

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::testing
