/*
 * Builds unmasked server frames and parses masked client frames. FrameReader::Next works on the
 * front of the caller's buffer: it reports kNeedMore with nothing consumed until a whole frame is
 * there, then unmasks it and either reports a control frame at once or adds a data frame to the
 * message being joined. The caller must drop the consumed bytes and pass the rest again with new
 * data appended.
 */
#include "common/http/websocket_frames.h"

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

namespace qc::http::detail {
namespace {

constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidPayload = 1007;
constexpr uint16_t kTooBig = 1009;

FrameEvent Failure(uint16_t code, std::string why) {
  FrameEvent event;
  event.kind = FrameEvent::kFailure;
  event.close_code = code;
  event.payload = std::move(why);
  return event;
}

// finish() also refuses text that stops inside a multi-byte character, which write() alone lets
// through.
bool ValidUtf8(std::string_view text) {
  boost::beast::websocket::detail::utf8_checker checker;
  return checker.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && checker.finish();
}

bool IsControl(uint8_t opcode) { return opcode >= 8; }

}  // namespace

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
  std::string frame;
  // The longest header is 10 bytes: two, plus an eight-byte length.
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));  // FIN, no extensions
  const uint64_t size = payload.size();
  // Lengths up to 125 fit the second byte; 126 and 127 there announce a 2- or 8-byte big-endian
  // length. A payload of 300 bytes is sent as 126, 0x01, 0x2C.
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

std::string EncodeClose(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return EncodeFrame(Opcode::kClose, std::string_view(payload, 2));
}

std::string AcceptKey(std::string_view client_key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, client_key);
  return std::string(accept.data(), accept.size());
}

FrameEvent FrameReader::Next(std::string_view data, size_t& consumed) {
  consumed = 0;
  if (data.size() < 2) return {};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  const bool fin = byte(0) & 0x80;
  const uint8_t opcode = byte(0) & 0x0F;
  if (byte(0) & 0x70) return Failure(kProtocolError, "websocket: reserved bits set");
  if (!(byte(1) & 0x80)) return Failure(kProtocolError, "websocket: client frame not masked");
  uint64_t length = byte(1) & 0x7F;
  size_t header = 2;
  if (length == 126 || length == 127) {
    const size_t bytes = length == 126 ? 2 : 8;
    if (data.size() < header + bytes) return {};
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(header + i);
    header += bytes;
  }

  if (IsControl(opcode)) {
    if (opcode > 10) return Failure(kProtocolError, "websocket: unknown opcode");
    if (!fin || length > 125) return Failure(kProtocolError, "websocket: bad control frame");
  } else {
    if (opcode > 2) return Failure(kProtocolError, "websocket: unknown opcode");
    // Opcode 0 needs an open message, and opcodes 1 and 2 need none open. Control frames skip this
    // branch, so a ping may arrive between two fragments without disturbing them.
    if ((opcode == 0) != in_message_) return Failure(kProtocolError, "websocket: bad continuation");
    // Checked on the header alone: an oversized message is refused without buffering it.
    if (length > max_message_ - message_.size()) return Failure(kTooBig, "websocket: message too big");
  }

  // The 4 is the masking key, present in every frame that got this far. The length is bounded by
  // now: 125 for a control frame, the room left under max_message_ for a data frame.
  const size_t frame_size = header + 4 + static_cast<size_t>(length);
  if (data.size() < frame_size) return {};
  const char* mask = data.data() + header;
  std::string payload(data.substr(header + 4, static_cast<size_t>(length)));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  consumed = frame_size;

  FrameEvent event;
  switch (opcode) {
    case 8:
      if (payload.size() == 1) return Failure(kProtocolError, "websocket: bad close frame");
      event.kind = FrameEvent::kClose;
      event.close_code = 1005;
      if (payload.size() >= 2) {
        // The casts to uint8_t keep a negative char from spreading its sign into the high byte:
        // 0x03, 0xE8 gives 1000.
        event.close_code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
        event.payload = payload.substr(2);
      }
      return event;
    case 9: event.kind = FrameEvent::kPing; event.payload = std::move(payload); return event;
    case 10: event.kind = FrameEvent::kPong; return event;
    default: break;
  }

  // Only the first frame of a message names its type; continuations leave binary_ as it was set
  // here.
  if (opcode != 0) {
    in_message_ = true;
    binary_ = opcode == 2;
  }
  message_ += payload;
  if (!fin) return {};  // more fragments to come; `consumed` tells the caller to go on

  in_message_ = false;
  event.kind = FrameEvent::kMessage;
  event.binary = binary_;
  event.payload = std::exchange(message_, {});
  // Checked on the joined message, since a character may be split between two fragments.
  if (!event.binary && !ValidUtf8(event.payload)) return Failure(kInvalidPayload, "websocket: invalid utf-8 in text message");
  return event;
}

}  // namespace qc::http::detail
