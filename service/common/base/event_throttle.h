#pragma once
// Repeated events of one kind told once in a while: the first at once, then at most one per
// period, carrying how many happened since. Keeps a flood of refusals from flooding the log.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qc {

class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EventThrottle(Clock::duration period) : period_(period) {}

  // How many events of `key` to tell of now, this one included; 0 while the period since the
  // last one told runs.
  size_t Note(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Seen {
    Clock::time_point told;
    size_t untold = 0;
  };
  const Clock::duration period_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace qc
