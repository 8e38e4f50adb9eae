#pragma once
// A process of another, unprivileged account ("nobody"), started by a test to do one hostile
// thing beside the service until the test ends it.
#include <sys/types.h>

#include <functional>
#include <memory>

#include "common/base/error.h"

namespace qc::testing {

inline constexpr uid_t kNobody = 65534;

class OtherUserProcess {
 public:
  // Forks, drops to nobody and runs `body` (it may only make system calls: the parent has
  // threads, so the child must not allocate); the child ends when `body` returns. `body`
  // calls `ready()` once it is in place, and Start returns only after that.
  static Result<std::unique_ptr<OtherUserProcess>> Start(const std::function<void(void (*ready)())>& body);
  ~OtherUserProcess();  // SIGKILL and reaped
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

 private:
  explicit OtherUserProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace qc::testing
