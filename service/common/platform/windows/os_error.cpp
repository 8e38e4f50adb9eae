#include "common/platform/os_error.h"

#include <cerrno>
#include <cstring>

#include "common/platform/internal/os_error_internal.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

std::string ErrnoMessage(int code) {
  char text[256] = {};
  if (::strerror_s(text, sizeof text, code) != 0) return "errno " + std::to_string(code);
  return text;
}

int LastError() { return static_cast<int>(::GetLastError()); }

std::string ErrorText(int code) { return detail::LowerFirst(win::SystemErrorText(static_cast<DWORD>(code))); }

}  // namespace qc::platform
