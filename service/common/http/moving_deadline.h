#pragma once
// A timer for a deadline that moves often (a kept-alive connection's read limit, a write queue's
// earliest frame): it is moved only when the deadline comes earlier than where it waits, so a
// deadline that moves later costs no timer operation. When it fires it asks for the deadline of
// now and waits on for it, or calls `expired` once it has passed. Everything runs on the
// owner's loop. Included only by the engine's own .cpp files, which hold Asio.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qc::http {

class MovingDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNone = Clock::time_point::max();

  // `current`: the deadline of now, kNone for none; `expired`: what a passed deadline does.
  MovingDeadline(boost::asio::any_io_executor executor, std::function<Clock::time_point()> current,
                 std::function<void()> expired)
      : timer_(std::move(executor)), current_(std::move(current)), expired_(std::move(expired)) {}

  // The deadline may have come earlier than where the timer waits. `owner` (whose members the
  // two callbacks use) is kept alive while the timer waits.
  void Expect(Clock::time_point deadline, std::shared_ptr<const void> owner) {
    if (waiting_ && deadline >= at_) return;
    waiting_ = true;
    at_ = deadline;
    const uint64_t generation = ++generation_;
    timer_.expires_at(deadline);  // cancels an earlier wait, which then finds itself stale
    timer_.async_wait([this, owner = std::move(owner), generation](boost::system::error_code) {
      if (generation != generation_) return;
      waiting_ = false;
      const Clock::time_point due = current_();
      if (due == kNone) return;  // nothing limited now
      if (due > Clock::now()) return Expect(due, owner);
      expired_();
    });
  }

  // No more waits; lets go of the owner a pending wait holds.
  void Stop() {
    ++generation_;
    waiting_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::function<Clock::time_point()> current_;
  std::function<void()> expired_;
  Clock::time_point at_;
  uint64_t generation_ = 0;
  bool waiting_ = false;
};

}  // namespace qc::http
