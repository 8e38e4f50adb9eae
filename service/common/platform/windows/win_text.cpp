/*
 * Converts text between UTF-8 and the UTF-16 of the Win32 API and turns error codes into messages,
 * measuring each conversion before filling a string of that size.
 */
#include "common/platform/windows/win_text.h"

namespace qc::platform::win {

std::wstring Widen(std::string_view s) {
  // The API rejects a length of 0, so empty text is answered here.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string SystemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // Without IGNORE_INSERTS, messages with placeholders such as %1 would need arguments. The system
  // allocates buf, hence the LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = (n && buf) ? Narrow(std::wstring_view(buf, n)) : "Winapi error #" + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace qc::platform::win
