/*
 * Passes broadcast texts from senders to receivers one at a time, and defines the client set and
 * its lock.
 */
#include "service/configs/socket/socket.h"

namespace qcs::socket {

Rendezvous& BroadcastChannel = *new Rendezvous();
std::map<std::shared_ptr<qc::http::WebSocket>, bool> Client;
std::mutex Mutex;

void Rendezvous::Send(std::string text) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_.has_value(); });
  slot_ = std::move(text);
  uint64_t mine = ++put_;
  changed_.notify_all();
  // Waits for its own number, since another sender may already have refilled the slot.
  changed_.wait(lock, [&] { return taken_ >= mine; });
}

std::string Rendezvous::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_.has_value(); });
  std::string text = std::move(*slot_);
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return text;
}

}  // namespace qcs::socket
