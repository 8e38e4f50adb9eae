/*
 * Writes text straight to the process's standard handles, and converts times to local calendar
 * fields.
 */
#include "common/platform/console.h"

#include <algorithm>
#include <string>

#include "common/platform/windows/win_text.h"

namespace qc::platform {

Status WriteToStandardStream(StandardStream stream, std::string_view text) {
  const bool output = stream == StandardStream::Output;
  HANDLE handle = ::GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  auto failure = [&](DWORD code) {
    return Fail(std::string("write /dev/") + (output ? "stdout" : "stderr") + ": " + win::SystemErrorText(code));
  };
  // A null handle means the process has no such stream; GetStdHandle sets no error for it, so a
  // code is supplied.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return failure(ERROR_INVALID_HANDLE);
  size_t done = 0;
  while (done < text.size()) {
    // WriteFile counts in a DWORD, so text goes in pieces of at most 1 MiB: 2.5 MiB takes at least
    // three writes.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data() + done, chunk, &written, nullptr)) return failure(::GetLastError());
    // Without this, a success that wrote nothing would repeat forever.
    if (written == 0) return failure(ERROR_WRITE_FAULT);
    done += written;
  }
  return {};
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

}  // namespace qc::platform
