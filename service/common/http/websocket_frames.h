#pragma once
// The WebSocket wire format (version 13) as far as a server needs it: unmasked frames to send, and
// an incremental reader of the masked frames a client sends (fragmentation, ping, pong, close, a
// size limit per message). Internal to the server; kept free of Beast so it can be tested on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qc::http::detail {

enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One whole unfragmented frame, header and payload.
std::string EncodeFrame(Opcode opcode, std::string_view payload);
// A close frame with a status code (and no reason).
std::string EncodeClose(uint16_t code);

// The Sec-WebSocket-Accept value answering a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view client_key);

// What the reader found in the bytes it was given.
struct FrameEvent {
  enum Kind {
    kNeedMore,  // no complete event yet: read more and call again
    kMessage,   // a whole data message (fragments joined)
    kPing,      // to be answered with a pong carrying `payload`
    kPong,      // nothing to do
    kClose,     // the peer's close frame: `close_code` (1005 when it sent none) and `payload` (the reason)
    kFailure,   // the peer broke the protocol: close with `close_code`; `payload` says why
  };
  Kind kind = kNeedMore;
  std::string payload;
  bool binary = false;
  uint16_t close_code = 0;
};

class FrameReader {
 public:
  explicit FrameReader(size_t max_message_bytes) : max_message_(max_message_bytes) {}

  // Takes at most one event off the front of `data`; `consumed` says how many bytes it used (the
  // caller drops them). A message over the limit fails as soon as a frame header announces it,
  // before its payload arrives.
  FrameEvent Next(std::string_view data, size_t& consumed);

 private:
  size_t max_message_;
  std::string message_;  // fragments received so far
  bool in_message_ = false;
  bool binary_ = false;
};

}  // namespace qc::http::detail
