#pragma once
// The objects the WebSocket broadcast shares: the rendezvous queue of messages, the set of
// connected clients and the lock that guards it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/http.h"

namespace qcs::socket {

// A queue without buffer: Send returns only once a receiver has taken the text.
class Rendezvous {
 public:
  void Send(std::string text);
  std::string Receive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> slot_;
  uint64_t put_ = 0;    // texts put into the slot so far
  uint64_t taken_ = 0;  // texts taken out so far
};

// Never destroyed: background tasks wait on it until the process ends.
extern Rendezvous& BroadcastChannel;
extern std::map<std::shared_ptr<qc::http::WebSocket>, bool> Client;
extern std::mutex Mutex;

}  // namespace qcs::socket
