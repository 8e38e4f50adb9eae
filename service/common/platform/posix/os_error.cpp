#include "common/platform/os_error.h"
#include "common/platform/internal/os_error_internal.h"

#include <cerrno>
#include <cstring>

namespace qc::platform {

// strerrordesc_np: thread-safe and independent of the locale, unlike strerror.
std::string ErrnoMessage(int code) {
  const char* desc = strerrordesc_np(code);
  return desc ? desc : "errno " + std::to_string(code);
}

int LastError() { return errno; }

std::string ErrorText(int code) { return detail::LowerFirst(ErrnoMessage(code)); }

}  // namespace qc::platform
