/*
 * Writes text to a standard stream straight through its descriptor, going on after partial writes,
 * and converts times to local time.
 */
#include "common/platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/os_error.h"

namespace qc::platform {

namespace {
constexpr int MaxInterruptions = 100;
}  // namespace

Status WriteToStandardStream(StandardStream stream, std::string_view text) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  size_t done = 0;
  int interruptions = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // The count covers the whole text and progress does not reset it: 99 interruptions are
    // retried, the 100th is returned as an error.
    if (n < 0 && errno == EINTR && ++interruptions < MaxInterruptions) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported instead.
      const int code = n < 0 ? errno : EIO;
      return Fail(std::string("write /dev/") + (fd == STDOUT_FILENO ? "stdout" : "stderr") + ": " + ErrnoMessage(code));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace qc::platform
