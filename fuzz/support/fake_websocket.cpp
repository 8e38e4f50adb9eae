/*
 * Replays queued client messages through reads parked by StartRead, one read per Pump, and records
 * written frames.
 */
#include "fake_websocket.h"

namespace qc::fuzz {

bool FakeWebSocket::Pump() {
  if (!pending_read_) return false;
  auto done = std::move(pending_read_);
  // Cleared before the callback runs, so a StartRead made inside it stays pending for the next
  // Pump.
  pending_read_ = nullptr;
  if (incoming_.empty()) {
    done(Fail("EOF"));
  } else {
    Message message = std::move(incoming_.front());
    incoming_.pop_front();
    done(std::move(message));
  }
  return true;
}

void FakeWebSocket::StartWrite(std::shared_ptr<const http::WebSocketFrame> frame, std::chrono::milliseconds,
                               http::WriteDone done) {
  // Stores the bytes themselves, so written() stays valid after the frame is released.
  written_.push_back(frame->bytes());
  (void)done;  // success is not reported; a failure would be
}

}  // namespace qc::fuzz
