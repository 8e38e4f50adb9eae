#include "common/http/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/helpers/log.h"

namespace qc::http {

namespace {
constexpr auto kStopWait = std::chrono::seconds(5);
}

struct WorkerPool::State : std::enable_shared_from_this<State> {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // tasks not yet taken by a thread
  size_t max_waiting = 0;
  size_t max_threads = 0;
  size_t running_threads = 0;
  size_t idle_threads = 0;
  size_t starting_threads = 0;  // started, not yet waiting for a task
  bool stopping = false;
  std::vector<std::thread::id> ids;

  void Run() {
    bool started = true;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        if (std::exchange(started, false)) --starting_threads;
        ++idle_threads;
        changed.wait(lock, [&] { return stopping || !queue.empty(); });
        --idle_threads;
        if (queue.empty()) break;  // stopping, and nothing left
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        helpers::logger().Error(fmt::format("[HTTP] worker task failed: {}", e.what()));
      } catch (...) {
        helpers::logger().Error("[HTTP] worker task failed");
      }
    }
    std::lock_guard lock(mutex);
    --running_threads;
    changed.notify_all();
  }

  // With the lock held: one more thread, for a task that no idle thread will take.
  bool StartThread() {
    try {
      std::thread thread([self = shared_from_this()] { self->Run(); });
      ids.push_back(thread.get_id());
      ++running_threads;
      ++starting_threads;
      thread.detach();  // ended through `stopping`; the state outlives the pool object
      return true;
    } catch (const std::exception& e) {
      // The threads there are still serve; none at all refuses the task.
      helpers::logger().Error(fmt::format("[HTTP] cannot start a worker thread: {}", e.what()));
      return false;
    }
  }
};

WorkerPool::WorkerPool(size_t max_threads, size_t max_waiting) : state_(std::make_shared<State>()) {
  state_->max_waiting = max_waiting;
  state_->max_threads = std::max<size_t>(max_threads, 1);
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock: they may own anything
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->changed.notify_all();
  // The last owner may be a task on one of our own threads, which cannot wait for itself.
  const auto self = std::this_thread::get_id();
  const size_t own = std::count(state_->ids.begin(), state_->ids.end(), self);
  state_->changed.wait_for(lock, kStopWait, [&] { return state_->running_threads <= own; });
}

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    // Queued tasks beyond those the idle and starting threads will take have no thread yet.
    const size_t claimed = state_->idle_threads + state_->starting_threads;
    const size_t unclaimed = state_->queue.size() > claimed ? state_->queue.size() - claimed : 0;
    const bool started = unclaimed > 0 && state_->running_threads < state_->max_threads && state_->StartThread();
    // Without a thread of its own the task may only wait in a free place, and only while some
    // thread is there to take it later.
    if (unclaimed > 0 && !started && (unclaimed > state_->max_waiting || state_->running_threads == 0)) {
      state_->queue.pop_back();
      return false;
    }
  }
  state_->changed.notify_one();
  return true;
}

}  // namespace qc::http
