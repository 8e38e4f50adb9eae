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

// Counts one connection against the server's cap, and on its I/O loop, until released or
// destroyed. It moves with the socket from the HTTP session to the WebSocket.
class ConnectionSlot {
 public:
  using Count = std::shared_ptr<std::atomic<size_t>>;
  ConnectionSlot() = default;
  explicit ConnectionSlot(Count count, Count loop_count = nullptr)
      : count_(std::move(count)), loop_count_(std::move(loop_count)) {}
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    Release();
    count_ = std::move(other.count_);
    loop_count_ = std::move(other.loop_count_);
    return *this;
  }
  ~ConnectionSlot() { Release(); }
  void Release() {
    if (count_) count_->fetch_sub(1);
    if (loop_count_) loop_count_->fetch_sub(1);
    count_.reset();
    loop_count_.reset();
  }

 private:
  Count count_;
  Count loop_count_;
};

struct WebSocketSettings {
  std::string handshake_answer;              // the whole 101 answer, written before any frame
  std::chrono::milliseconds handshake_limit;  // for writing it
  size_t max_message_bytes;                  // a larger incoming message closes with 1009
  size_t max_queued_bytes;                   // outgoing bytes waiting per connection
};

// One I/O thread's loop. A connection is served by the one thread of the loop it was accepted
// onto, so its handlers need no strand of their own; `inbox` takes what other threads hand to the
// loop's connections and keeps it in the order of the calls (a plain post from the loop's own
// thread would be run after posts that other threads made later).
struct IoLoop {
  IoLoop() : io(1), inbox(boost::asio::make_strand(io)) {}
  boost::asio::io_context io;
  boost::asio::strand<boost::asio::io_context::executor_type> inbox;
  ConnectionSlot::Count connections = std::make_shared<std::atomic<size_t>>(0);  // open on this loop
};

// Serves `socket` (which belongs to `loop`) as a WebSocket. The 101 answer goes out when the
// WebSocket is first read or written, so that a handler can register the connection before its
// client can see it open. The returned object keeps `loop` alive, so that handlers may hold it
// after the server is gone.
std::shared_ptr<WebSocket> StartWebSocket(boost::asio::ip::tcp::socket socket, WebSocketSettings settings,
                                          ConnectionSlot slot, std::shared_ptr<IoLoop> loop);

}  // namespace qc::http::detail
