#include "common/platform/process_limits.h"

#include <sys/resource.h>

#include <csignal>
#include <mutex>

namespace qc::platform {

void PrepareForManyConnections() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    // The usual soft limit (1024) is below what the server is meant to hold.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
}

}  // namespace qc::platform
