#include "common/platform/executable.h"

#include <string>

#include "common/platform/windows/win_text.h"

namespace qc::platform {

Result<std::string> ExecutablePath() {
  // Long paths need more than MAX_PATH; the loop grows the buffer a few times at most.
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail("GetModuleFileName: " + win::SystemErrorText(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
  return Fail("GetModuleFileName: " + win::SystemErrorText(ERROR_INSUFFICIENT_BUFFER));
}

Result<std::string> ExecutableFolder() {
  auto exe = ExecutablePath();
  if (!exe) return exe;
  const size_t cut = exe->find_last_of("\\/");
  return cut == std::string::npos ? *exe : exe->substr(0, cut);
}

}  // namespace qc::platform
