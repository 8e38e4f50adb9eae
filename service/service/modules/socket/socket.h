#pragma once
// The WebSocket event broadcast: the connected clients and the hand-over of every text to them.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"

namespace qcs::modules {

// How long a client may take to receive a message before it is dropped.
inline constexpr std::chrono::milliseconds ClientWriteLimit{3000};

// The wire form of one message: the text as a JSON string, then a newline.
std::string WireMessage(std::string_view text);

class Broadcaster {
 public:
  // What takes every text in place of the clients (tests); it runs on the sender's thread
  // before the sender goes on.
  using Receiver = std::function<void(const std::string& text)>;

  // A client gets every message handed over after it was added.
  void Add(std::shared_ptr<qc::http::WebSocket> client);
  // Takes the client out of the set and closes it; false when it was not (or no longer) there.
  bool Remove(const std::shared_ptr<qc::http::WebSocket>& client);

  // Frames the text once and queues it to every client, on the caller's thread; returns once it
  // is queued, so texts go out in the order their senders were served. Each client takes its
  // message at its own pace; one that has not taken it within ClientWriteLimit is closed,
  // dropped and logged (41001). Waits for nothing but other senders: an I/O thread may call it.
  void Send(std::string text);

  // Texts go to `receiver` instead of the clients from now on (null: to the clients again).
  void SetReceiver(Receiver receiver);

 private:
  std::mutex SendMutex;  // one text at a time, so every client gets them in the order of the calls
  Receiver receiver_;    // guarded by SendMutex
  std::mutex Mutex;      // guards Client
  std::vector<std::shared_ptr<qc::http::WebSocket>> Client;  // a vector: copied whole on every Send
};

// The broadcaster of the process; never destroyed, as background tasks wait on it until the end.
Broadcaster& broadcaster();

}  // namespace qcs::modules
