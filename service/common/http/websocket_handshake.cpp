/*
 * Decides whether a request may become a WebSocket connection. CheckWebSocketHandshake runs its
 * tests in a fixed order and returns at the first that fails, so a POST without the upgrade token
 * gets 400, not 405. The request is only read, and header names and tokens are compared without
 * regard to ASCII case.
 */
#include "common/http/websocket_handshake.h"

#include <string_view>

namespace qc::http {
namespace {

// Folds A to Z only, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any field `name` lists `token` among its comma-separated values.
bool HeaderListsToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& field : headers.all()) {
    if (!EqualFold(field.name, name)) continue;
    std::string_view rest = field.value;
    while (true) {
      // For "keep-alive, Upgrade" the first pass tests "keep-alive" and the second "Upgrade",
      // trimmed of its blank. Without a comma, substr(0, npos) takes all that is left, so the last
      // value is tested before the loop ends.
      size_t comma = rest.find(',');
      if (EqualFold(TrimBlank(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The key must be the base64 form of 16 bytes: 22 characters and "==".
bool IsValidChallengeKey(std::string_view key) {
  key = TrimBlank(key);
  // 16 bytes are 128 bits, which need 22 characters of 6 bits. The size is tested first because
  // substr(22) throws on a shorter key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  return true;
}

constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";

}  // namespace

std::optional<HandshakeRefusal> CheckWebSocketHandshake(const Request& request) {
  if (!HeaderListsToken(request.headers, "Connection", "upgrade")) {
    return HandshakeRefusal{400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderListsToken(request.headers, "Upgrade", "websocket")) {
    return HandshakeRefusal{400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (request.method != "GET") {
    return HandshakeRefusal{405, std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (!HeaderListsToken(request.headers, "Sec-Websocket-Version", "13")) {
    return HandshakeRefusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // A missing header becomes an empty key, which fails the size test and gets the same refusal as
  // a malformed one.
  if (!IsValidChallengeKey(request.headers.Get("Sec-Websocket-Key").value_or(""))) {
    return HandshakeRefusal{
        400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

}  // namespace qc::http
