#pragma once
// One message written to many WebSocket connections side by side and waited for together.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http/http.h"

namespace qc::http {

class WriteGroup {
 public:
  explicit WriteGroup(std::shared_ptr<const std::string> data);

  // Starts the write to `socket`; its outcome is the next one in Wait's list.
  void Start(const std::shared_ptr<WebSocket>& socket);

  // The outcomes in the order the writes were started. The waiter wakes once, when the last
  // write has finished, not once per write. A write unfinished at `deadline` is abandoned: its
  // connection is closed (a half-written frame leaves it unusable) and it fails with
  // "websocket write: i/o timeout".
  std::vector<Status> Wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct Outcomes {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<Status>> results;
    size_t pending = 0;
  };

  std::shared_ptr<const std::string> data_;
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();  // writes may finish after Wait gave up
  std::vector<std::shared_ptr<WebSocket>> sockets_;
};

}  // namespace qc::http
