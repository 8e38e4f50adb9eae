#include "common/http/write_group.h"

#include <utility>

namespace qc::http {

WriteGroup::WriteGroup(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}

void WriteGroup::Start(const std::shared_ptr<WebSocket>& socket) {
  size_t index;
  {
    std::lock_guard lock(outcomes_->mutex);
    index = outcomes_->results.size();
    outcomes_->results.emplace_back();
    ++outcomes_->pending;
  }
  sockets_.push_back(socket);
  // Not under the lock: a write that cannot start reports at once, on this thread.
  socket->StartWrite(data_, [outcomes = outcomes_, index](Status status) {
    std::lock_guard lock(outcomes->mutex);
    outcomes->results[index] = std::move(status);
    if (--outcomes->pending == 0) outcomes->finished.notify_all();
  });
}

std::vector<Status> WriteGroup::Wait(std::chrono::steady_clock::time_point deadline) {
  std::vector<Status> statuses;
  std::vector<size_t> abandoned;
  {
    std::unique_lock lock(outcomes_->mutex);
    outcomes_->finished.wait_until(lock, deadline, [&] { return outcomes_->pending == 0; });
    statuses.reserve(outcomes_->results.size());
    for (const auto& result : outcomes_->results) {
      if (!result) abandoned.push_back(statuses.size());
      statuses.push_back(result ? *result : Fail("websocket write: i/o timeout"));
    }
  }
  for (size_t i : abandoned) sockets_[i]->Close();
  return statuses;
}

}  // namespace qc::http
