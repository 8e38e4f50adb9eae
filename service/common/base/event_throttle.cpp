/*
 * Counts events per key under one mutex and hands the count over, then resets it, once the period
 * has passed.
 */
#include "common/base/event_throttle.h"

namespace qc {

size_t EventThrottle::Note(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, first] = seen_.try_emplace(key);
  Seen& seen = it->second;
  ++seen.untold;
  if (!first && now - seen.told < period_) return 0;
  seen.told = now;
  const size_t told = seen.untold;
  seen.untold = 0;
  return told;
}

}  // namespace qc
