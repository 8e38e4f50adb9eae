#pragma once
// Up to a fixed number of threads taking tasks from a bounded queue: where the server runs handlers
// that may block, so that they never hold up an I/O thread. A thread is started when a task finds
// none idle, and stays: the pool grows to the most tasks that ever ran at once, not beyond.
#include <cstddef>
#include <functional>
#include <memory>

namespace qc::http {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queued);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Stops taking tasks, drops the queued ones and waits a few seconds for the running ones;
  // threads still busy after that are left to finish on their own (they own what they use).
  void Stop();

  // False when the queue is full or the pool is stopping: the task is dropped, not run.
  // An exception escaping a task is logged and the thread goes on.
  bool Post(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qc::http
