/*
 * Limits, per account and under one mutex, how many connections are open at once and how often
 * lookups run; each successful Enter needs one Leave to free its place.
 */
#include "common/http/account_gate.h"

#include <algorithm>

namespace qc::http {

bool AccountGate::Enter(const std::string& account) {
  std::lock_guard lock(mutex_);
  Use& use = uses_[account];
  if (use.connections >= max_connections_) return false;
  ++use.connections;
  return true;
}

void AccountGate::Leave(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = uses_.find(account);
  if (it == uses_.end() || it->second.connections == 0) return;
  --it->second.connections;
}

bool AccountGate::MayLookUp(const std::string& account, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Use& use = uses_[account];
  // Negative marks a bucket never filled; spending needs a whole token, so later counts stay at
  // zero or above. At 2 per second, an empty bucket holds 0.5 after 250 ms and refuses, but keeps
  // that half.
  if (use.tokens < 0) {
    use.tokens = lookups_per_second_;
  } else {
    const std::chrono::duration<double> since = now - use.refilled;
    use.tokens = std::min(lookups_per_second_, use.tokens + since.count() * lookups_per_second_);
  }
  use.refilled = now;
  if (use.tokens < 1) return false;
  use.tokens -= 1;
  return true;
}

}  // namespace qc::http
