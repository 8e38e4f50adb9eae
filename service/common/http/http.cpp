/*
 * Carries a request through its handler chain: the steps share one index and one Response, which
 * the server sends after the chain. Headers are a plain list, searched in order. An upgrade to
 * WebSocket ends HTTP for the Context, and later writes are dropped. The blocking text write waits
 * for the callback of the asynchronous one.
 */
#include "common/http/http.h"

#include <future>

#include "common/http/status_text.h"
#include "common/http/websocket_frames.h"
#include "common/http/websocket_handshake.h"

namespace qc::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Headers::Get(std::string_view name) const {
  // With duplicate fields the earliest one wins; the rest are reachable through all().
  for (const auto& field : fields_) {
    if (SameName(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void Headers::Set(std::string name, std::string value) {
  // Has to come first: afterwards it would erase the new field too, and `name` is moved from.
  Remove(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& field) { return SameName(field.name, name); });
}

std::shared_ptr<const WebSocketFrame> WebSocketFrame::Text(std::string_view text) {
  return std::shared_ptr<const WebSocketFrame>(new WebSocketFrame(detail::EncodeFrame(detail::Opcode::kText, text)));
}

Status WebSocket::WriteText(std::string_view text, std::chrono::milliseconds limit) {
  // Shared with the callback, which may still fire after the wait below has given up and this
  // frame is gone.
  auto done = std::make_shared<std::promise<Status>>();
  auto outcome = done->get_future();
  StartWrite(WebSocketFrame::Text(text), limit, [done](Status status) { done->set_value(std::move(status)); });
  // The server reports within the limit; the margin only covers a server that is going away.
  if (outcome.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready) {
    Close();
    return Fail("websocket write: i/o timeout");
  }
  return outcome.get();
}

void Context::Next() {
  // Each step may call Next itself; the shared index makes every step run once.
  while (index_ < steps_.size() + (last_ ? 1 : 0) && !aborted_) {
    const Handler& step = index_ < steps_.size() ? steps_[index_] : *last_;
    // Advanced before the step runs, so a nested Next starts at the following one. With two steps
    // and a last, the first step's Next takes the index from 1 to 3, and the outer loop then ends.
    ++index_;
    step(*this);
  }
}

void Context::Write(int status, std::string_view content_type, std::string body) {
  if (hijacked_) return;
  if (response_.status == 0) response_.status = status;
  if (!response_.headers.Has("Content-Type") && !content_type.empty()) {
    response_.headers.Set("Content-Type", std::string(content_type));
  }
  response_.body += body;
}

Result<std::shared_ptr<WebSocket>> Context::UpgradeWebSocket(const Headers& extra_headers) {
  if (hijacked_) return Fail("websocket: the connection has already been upgraded");
  if (auto refusal = CheckWebSocketHandshake(request_)) {
    // The refusal goes out with the headers the chain has set, like any other answer.
    response_.headers.Set("Sec-Websocket-Version", "13");
    response_.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response_.headers.Set("X-Content-Type-Options", "nosniff");
    Write(refusal->status, "", std::string(StatusText(refusal->status)) + "\n");
    return Fail(refusal->reason);
  }
  if (connection_ == nullptr) {
    response_.headers.Set("Content-Type", "text/plain; charset=utf-8");
    Write(500, "", std::string(StatusText(500)) + "\n");
    return Fail("websocket: this request has no connection that can be upgraded");
  }
  // Set before the attempt because even a failed switch ends HTTP here: written() turns true and
  // no error answer can follow.
  hijacked_ = true;
  return connection_->Upgrade(request_, extra_headers);
}

}  // namespace qc::http
