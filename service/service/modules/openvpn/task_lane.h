#pragma once
// One kind of background work on a thread of its own, started when work is asked for and none
// runs. Requests that come while a round runs merge into one more round, so a flood of requests
// costs two rounds, not a thread or a command each; lanes for different work never wait for
// each other.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qcs::modules {

class TaskLane {
 public:
  // `name` is for the log line when no thread can be had.
  TaskLane(const char* name, std::function<void()> round) : name_(name), round_(std::move(round)) {}
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // One more round after whatever runs now.
  void Ask();
  // Until no round runs or is asked for; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Work();

  const char* name_;
  std::function<void()> round_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool asked_ = false;
  bool working_ = false;
};

}  // namespace qcs::modules
