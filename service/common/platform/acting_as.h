#pragma once
// Acting with a caller's rights. Both services run with the highest rights, yet a request that
// names a place to write, or asks for a user's files, must reach no more than its caller could
// alone. While an ActingAs lives, the thread that made it opens and creates files as the caller;
// other threads keep the service's own rights, and files opened before stay usable.
//
// POSIX: the thread's file-system uid and gid and its supplementary groups become the caller's
// account's (set per thread, never through the C library's process-wide wrappers). Windows: the
// thread impersonates the token of the caller's process.
#include <cstdint>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qc::platform {

class ActingAs {
 public:
  // Fails, with the thread's rights unchanged, when the caller's account or token cannot be had.
  static Result<ActingAs> Start(const PeerProcess& caller);
  ActingAs(ActingAs&& other) noexcept;
  ActingAs& operator=(ActingAs&&) = delete;
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  // The thread's own rights again.
  ~ActingAs();

 private:
  ActingAs() = default;
  void Restore();

  bool active_ = false;
  // POSIX: the thread's own file-system ids and groups. Windows: unused.
  std::uint32_t own_uid_ = 0;
  std::uint32_t own_gid_ = 0;
  std::vector<std::uint32_t> own_groups_;
};

}  // namespace qc::platform
