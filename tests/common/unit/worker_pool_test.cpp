// The pool behind blocking handlers: every task runs at once up to the cap (no task waits behind
// another), refusal only past it, waiting places only where a pool asks for them, and the
// behaviour of failing tasks and of Stop.
#include "common/http/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace qc::http {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many have started and ended.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      Bump(started_);
      released_.wait_for(10s);
      Bump(ended_);
    };
  }
  void Release() { release_.set_value(); }
  bool WaitStarted(int n, std::chrono::milliseconds limit = 5s) { return WaitFor(started_, n, limit); }
  bool WaitEnded(int n, std::chrono::milliseconds limit = 5s) { return WaitFor(ended_, n, limit); }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void Bump(int& counter) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }
  bool WaitFor(int& counter, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counter >= n; });
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
};

TEST(WorkerPool, BlockedTasksAllRunAtOnceUpToTheCapAndOnlyThenAreRefused) {
  // Nine is one more than the eight threads that once served every blocking route.
  for (const size_t cap : {size_t{9}, size_t{64}}) {
    SCOPED_TRACE(cap);
    Gate gate;
    WorkerPool pool(cap, 0);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(pool.Post(gate.Task())) << "task " << i;
    EXPECT_TRUE(gate.WaitStarted(static_cast<int>(cap))) << "only " << gate.started() << " run at once";
    EXPECT_FALSE(pool.Post(gate.Task())) << "past the cap";

    gate.Release();
    ASSERT_TRUE(gate.WaitEnded(static_cast<int>(cap)));
    // The threads that are free again take new tasks at once.
    std::promise<void> ran;
    ASSERT_TRUE(pool.Post([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(WorkerPool, WaitingPlacesHoldTasksOnlyPastTheCap) {
  Gate gate;
  WorkerPool pool(1, 1);
  ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(gate.WaitStarted(1));
  EXPECT_TRUE(pool.Post(gate.Task())) << "waits for the one thread";
  EXPECT_FALSE(pool.Post(gate.Task())) << "no waiting place left";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.started(), 1);
  gate.Release();
  EXPECT_TRUE(gate.WaitEnded(2)) << "the waiting task runs once the thread is free";
}

TEST(WorkerPool, ATaskThatThrowsIsLoggedAndItsThreadServesOn) {
  testing::LogCapture log;
  WorkerPool pool(1, 0);
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
  std::promise<std::thread::id> next;
  // The one thread may still be unwinding: the next task is refused until it is idle again.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool posted = false;
  while (!(posted = pool.Post([&] { next.set_value(std::this_thread::get_id()); })) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(posted);
  auto ran = next.get_future();
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  EXPECT_TRUE(log.WaitFor([](const auto& entries) {
    for (const auto& e : entries)
      if (e.level == "ERROR" && e.msg == "[HTTP] worker task failed: boom") return true;
    return false;
  }));
}

TEST(WorkerPool, StopDropsWaitingTasksWaitsForRunningOnesAndRefusesMore) {
  Gate gate;
  WorkerPool pool(1, 1);
  ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(gate.WaitStarted(1));
  ASSERT_TRUE(pool.Post(gate.Task()));
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    gate.Release();
  });
  pool.Stop();
  EXPECT_TRUE(gate.WaitEnded(1, 0ms)) << "Stop returned before the running task ended";
  EXPECT_FALSE(pool.Post(gate.Task()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.started(), 1) << "the waiting task was dropped";
}

}  // namespace
}  // namespace qc::http
