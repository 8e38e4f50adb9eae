#pragma once
// Upgraded connections, internal to the server: server.cpp hands over the socket of a checked
// upgrade request and gets a WebSocket back. Only the Beast translation units include this.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "helpers/error.h"
#include "http/http.h"

namespace qc::http::detail {

// What the 101 answer needs of the upgrade request (whose headers were checked already).
struct Handshake {
  std::string target;
  std::string host;
  std::string key;
  Headers extra_headers;  // added to the 101 answer
};

class ServerWebSocket : public WebSocket {
 public:
  // Answers the handshake. When that fails or takes longer than `limit`, the connection is closed.
  virtual Status Accept(const Handshake& handshake, std::chrono::milliseconds limit) = 0;
};

// Moves `socket` onto the one thread that runs the I/O of every WebSocket connection. A broadcast
// to many clients is then a run of non-blocking sends on that thread rather than a wake-up of one
// thread per client, and an open WebSocket costs no I/O thread of its own.
Result<std::shared_ptr<ServerWebSocket>> AdoptSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace qc::http::detail
