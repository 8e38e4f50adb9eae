#pragma once
// The WebSocket event broadcast: the connected clients and the hand-over of every text to them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace qcs::modules {

// How long a client may take to receive a message before it is dropped.
inline constexpr std::chrono::milliseconds ClientWriteLimit{3000};

// The wire form of one message: the text as a JSON string, then a newline.
std::string WireMessage(std::string_view text);

// A queue without buffer: Send returns only once a receiver has taken the text.
class Rendezvous {
 public:
  void Send(std::string text);
  // `beforeRelease`, when given, runs with the text while its sender still waits.
  std::string Receive(const std::function<void(const std::string&)>& beforeRelease = nullptr);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> slot_;
  uint64_t put_ = 0;    // texts put into the slot so far
  uint64_t taken_ = 0;  // texts taken out so far
};

class Broadcaster {
 public:
  // A client gets every message handed over after it was added.
  void Add(std::shared_ptr<qc::http::WebSocket> client);
  // Takes the client out of the set and closes it; false when it was not (or no longer) there.
  bool Remove(const std::shared_ptr<qc::http::WebSocket>& client);

  // Hands a text over to every client; returns once MessageHandler has taken it, so texts go
  // out in the order their senders were served. Blocks: never call it on an I/O thread.
  void Send(std::string text) { BroadcastChannel.Send(std::move(text)); }
  // What MessageHandler takes (and what tests take in its place, noting what the machine did
  // before the sender went on).
  std::string Receive(const std::function<void(const std::string&)>& beforeRelease = nullptr) {
    return BroadcastChannel.Receive(beforeRelease);
  }

  // Background task: frames each text once and queues it to every client. A client that has not
  // taken a message within ClientWriteLimit is closed, dropped and logged (41001).
  [[noreturn]] void MessageHandler();

 private:
  Rendezvous BroadcastChannel;
  std::mutex Mutex;  // guards Client
  std::set<std::shared_ptr<qc::http::WebSocket>> Client;
};

// The broadcaster of the process; never destroyed, as background tasks wait on it until the end.
Broadcaster& broadcaster();

}  // namespace qcs::modules
