#pragma once
// A WebSocket without a network: the messages a client "sends" are handed to the reader when
// the harness pumps, and what the server writes is kept as frames.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/http/http.h"

namespace qc::fuzz {

class FakeWebSocket : public http::WebSocket {
 public:
  // The client's messages, in order; once they are gone a read gets `end`.
  void Feed(Message message) { incoming_.push_back(std::move(message)); }
  // Hands the next message (or the end) to a pending read; false when no read is pending.
  bool Pump();

  void StartRead(ReadDone done) override { pending_read_ = std::move(done); }
  void StartWrite(std::shared_ptr<const http::WebSocketFrame> frame, std::chrono::milliseconds,
                  http::WriteDone done) override;
  void Close() override { closed_ = true; }

  const std::vector<std::string>& written() const { return written_; }
  bool closed() const { return closed_; }

 private:
  std::deque<Message> incoming_;
  ReadDone pending_read_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

// The server side of a request's connection, upgrading to a FakeWebSocket.
class FakeConnection : public http::Connection {
 public:
  Result<std::shared_ptr<http::WebSocket>> Upgrade(const http::Request&, const http::Headers&) override {
    socket = std::make_shared<FakeWebSocket>();
    return socket;
  }
  std::shared_ptr<FakeWebSocket> socket;
};

}  // namespace qc::fuzz
