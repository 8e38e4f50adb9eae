#include "service/modules/openvpn/task_lane.h"

#include <system_error>
#include <thread>

#include "common/helpers/log.h"

namespace qcs::modules {

void TaskLane::Ask() {
  std::lock_guard lock(mutex_);
  asked_ = true;
  if (working_) return;
  try {
    std::thread([this] { Work(); }).detach();
    working_ = true;
  } catch (const std::system_error& e) {
    // Without a thread the work waits for the next request.
    qc::helpers::logger().Error(62011, qc::helpers::Sprint(name_, "cannot start", e.what()));
  }
}

void TaskLane::Work() {
  std::unique_lock lock(mutex_);
  while (asked_) {
    asked_ = false;
    lock.unlock();
    round_();
    lock.lock();
  }
  working_ = false;
  idle_.notify_all();
}

bool TaskLane::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !working_ && !asked_; });
}

}  // namespace qcs::modules
