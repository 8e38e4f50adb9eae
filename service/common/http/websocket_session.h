#pragma once
// Upgraded connections, internal to the server: server.cpp hands over the socket of a checked
// upgrade request and gets a WebSocket back. Only the Beast translation units include this.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/http/http.h"

namespace qc::http::detail {

// What the 101 answer needs of the upgrade request (whose headers were checked already).
struct Handshake {
  std::string target;
  std::string host;
  std::string key;
  Headers extra_headers;  // added to the 101 answer
};

// Moves `socket` onto the one thread that runs the I/O of every WebSocket connection. A broadcast
// to many clients is then a run of non-blocking sends on that thread rather than a wake-up of one
// thread per client, and an open WebSocket costs no I/O thread of its own.
//
// The 101 answer goes out when the WebSocket is first read or written, so that a handler can
// register the connection before its client can see it open and start sending. When the
// handshake fails or takes longer than `limit`, the connection is closed and that first read or
// write fails with the reason.
Result<std::shared_ptr<WebSocket>> AdoptSocket(boost::asio::ip::tcp::socket& socket, Handshake handshake,
                                               std::chrono::milliseconds limit);

}  // namespace qc::http::detail
