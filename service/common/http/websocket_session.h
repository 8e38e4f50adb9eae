#pragma once
// Upgraded connections, internal to the server: server.cpp hands over the socket of a checked
// upgrade request and gets a WebSocket back. Only the engine's translation units include this.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/http/http.h"

namespace qc::http::detail {

// Counts one connection against the server's cap until released or destroyed. It moves with the
// socket from the HTTP session to the WebSocket.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    Release();
    count_ = std::move(other.count_);
    return *this;
  }
  ~ConnectionSlot() { Release(); }
  void Release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

struct WebSocketSettings {
  std::string handshake_answer;              // the whole 101 answer, written before any frame
  std::chrono::milliseconds handshake_limit;  // for writing it
  size_t max_message_bytes;                  // a larger incoming message closes with 1009
  size_t max_queued_bytes;                   // outgoing bytes waiting per connection
};

// The server's I/O context and the strand that hands out the frames of StartWriteToAll, one call
// after the other, so that every client gets them in the order of the calls.
struct WebSocketIo {
  explicit WebSocketIo(std::shared_ptr<boost::asio::io_context> context)
      : io(std::move(context)), fan_out(boost::asio::make_strand(*io)) {}
  std::shared_ptr<boost::asio::io_context> io;
  boost::asio::strand<boost::asio::io_context::executor_type> fan_out;
};

// Serves `socket` (whose executor is the connection's strand) as a WebSocket. The 101 answer goes
// out when the WebSocket is first read or written, so that a handler can register the
// connection before its client can see it open. The returned object keeps `io` alive, so that
// handlers may hold it after the server is gone.
std::shared_ptr<WebSocket> StartWebSocket(boost::asio::ip::tcp::socket socket, WebSocketSettings settings,
                                          ConnectionSlot slot, std::shared_ptr<WebSocketIo> io);

}  // namespace qc::http::detail
