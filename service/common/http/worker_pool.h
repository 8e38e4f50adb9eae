#pragma once
// Threads started on demand, up to a cap, for work that may block, so that it never holds up an
// I/O thread. A task runs at once on an idle thread or on one started for it; once `max_threads`
// are busy it waits in a queue of `max_waiting` places, or is refused when those are taken too.
// With no waiting places (the server's handlers) a task never waits behind unrelated ones: it
// runs now or is refused now. A thread, once started, stays for later tasks.
#include <cstddef>
#include <functional>
#include <memory>

namespace qc::http {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, size_t max_waiting);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Stops taking tasks, drops the waiting ones and waits a few seconds for the running ones;
  // threads still busy after that are left to finish on their own (they own what they use).
  void Stop();

  // False when every thread is busy and no waiting place is free, or the pool is stopping: the
  // task is dropped, not run. An exception escaping a task is logged and the thread goes on.
  bool Post(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qc::http
