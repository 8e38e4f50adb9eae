// A WebSocket client's bytes as the server reads them: the frame reader (masking, fragments,
// control frames, the size limit) and then the broadcaster's handling of each message, through
// the real route handler on a connection without a network. Every text a client sends must reach
// the clients as one text frame holding that text as a JSON string and a newline.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"
#include "common/http/websocket_frames.h"
#include "fake_websocket.h"
#include "harness.h"
#include "service/controllers/socket/socket.h"

namespace {

using qc::fuzz::Require;
using qc::http::detail::FrameEvent;
using qc::http::detail::FrameReader;

constexpr size_t kMaxMessage = 64 * 1024;  // the server's default
constexpr size_t kMaxMessages = 256;

// The text the broadcaster must pass on for a client message; nullopt when it ends the client.
std::optional<std::string> TextOf(const std::string& data) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  if (!nlohmann::json::sax_parse(data, &sax, nlohmann::json::input_format_t::json, false)) return std::nullopt;
  if (value.is_null()) return std::string();
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// An unmasked server frame's payload, if `frame` is one whole text frame.
std::optional<std::string> ServerTextPayload(const std::string& frame) {
  if (frame.size() < 2 || static_cast<uint8_t>(frame[0]) != 0x81 || (frame[1] & 0x80)) return std::nullopt;
  uint64_t length = frame[1] & 0x7F;
  size_t header = 2;
  if (length >= 126) {
    const size_t bytes = length == 126 ? 2 : 8;
    if (frame.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<uint8_t>(frame[2 + i]);
    header += bytes;
  }
  if (frame.size() != header + length) return std::nullopt;
  return frame.substr(header);
}

qc::http::Request Handshake() {
  qc::http::Request request;
  request.method = "GET";
  request.target = request.path = "/socket/ws";
  request.headers.Add("Host", "127.0.0.1:49203");
  request.headers.Add("Upgrade", "websocket");
  request.headers.Add("Connection", "Upgrade");
  request.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.headers.Add("Sec-WebSocket-Version", "13");
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FrameReader reader(kMaxMessage);
  std::vector<qc::http::WebSocket::Message> messages;
  while (!input.empty() && messages.size() < kMaxMessages) {
    size_t consumed = 0;
    FrameEvent event = reader.Next(input, consumed);
    Require(consumed <= input.size(), "the reader uses no more than it was given");
    input.remove_prefix(consumed);
    if (event.kind == FrameEvent::kNeedMore && consumed == 0) break;
    if (event.kind == FrameEvent::kFailure) {
      Require(event.close_code == 1002 || event.close_code == 1007 || event.close_code == 1009, "a failure's close code");
      break;
    }
    if (event.kind == FrameEvent::kClose) break;
    if (event.kind == FrameEvent::kMessage) {
      Require(event.payload.size() <= kMaxMessage, "a message within the limit");
      messages.push_back({event.payload, event.binary});
    }
  }

  qc::fuzz::FakeConnection connection;
  qc::http::Context context(Handshake(), &connection);
  qcs::controllers::socket::Connection(context);
  Require(connection.socket != nullptr, "the handshake upgrades the connection");
  auto& client = *connection.socket;
  for (auto& message : messages) client.Feed(message);
  while (client.Pump()) {
  }

  // The client saw its own texts, in order, up to the first message that is not a JSON string.
  std::vector<std::string> passed;
  for (const auto& message : messages) {
    auto text = TextOf(message.data);
    if (!text) break;
    passed.push_back(*text);
  }
  Require(client.closed(), "the client is dropped at its end");
  Require(client.written().size() == passed.size(), "one frame per text");
  for (size_t i = 0; i < passed.size(); ++i) {
    auto payload = ServerTextPayload(client.written()[i]);
    Require(payload.has_value() && payload->ends_with('\n'), "a text frame ending in a newline");
    auto decoded = nlohmann::json::parse(payload->substr(0, payload->size() - 1), nullptr, false);
    Require(decoded.is_string() && decoded.get<std::string>() == passed[i], "the frame holds the text as a JSON string");
  }
  return 0;
}
