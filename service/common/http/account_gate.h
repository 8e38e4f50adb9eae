#pragma once
// What one unprivileged account may take of a server: a number of open connections, and a rate
// of lookups of the programs behind them (each reads /proc or system tables). One account's
// flood of connections then costs the others nothing but the accepting.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qc::http {

class AccountGate {
 public:
  using Clock = std::chrono::steady_clock;
  AccountGate(size_t max_connections, double lookups_per_second)
      : max_connections_(max_connections), lookups_per_second_(lookups_per_second) {}

  // Takes a connection slot of `account`; false when it holds its cap already.
  bool Enter(const std::string& account);
  // Gives back a slot Enter took.
  void Leave(const std::string& account);
  // Takes one lookup of `account`'s rate (a bucket of one second's worth, refilled evenly).
  bool MayLookUp(const std::string& account, Clock::time_point now = Clock::now());

 private:
  struct Use {
    size_t connections = 0;
    double tokens = -1;  // lookups left; below 0: not started, a full bucket
    Clock::time_point refilled;
  };
  const size_t max_connections_;
  const double lookups_per_second_;
  std::mutex mutex_;
  std::unordered_map<std::string, Use> uses_;
};

}  // namespace qc::http
