#include "common/platform/windows/win_text.h"

#include <vector>

namespace qc::platform::win {

std::optional<std::wstring> TryWiden(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int size = static_cast<int>(s.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, w.data(), n) != n) return std::nullopt;
  return w;
}

std::optional<std::string> TryNarrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int size = static_cast<int>(w.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), size, s.data(), n, nullptr, nullptr) != n)
    return std::nullopt;
  return s;
}

std::wstring Widen(std::string_view s) { return TryWiden(s).value_or(std::wstring()); }
std::string Narrow(std::wstring_view w) { return TryNarrow(w).value_or(std::string()); }

namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<std::wstring> SystemPath(std::string_view path) {
  auto wide = TryWiden(path);
  if (!wide) return Fail(std::string(path) + ": not valid UTF-8");
  // Already a device or verbatim path: taken as it stands.
  if (StartsWith(*wide, L"\\\\?\\") || StartsWith(*wide, L"\\\\.\\") || wide->empty()) return *wide;
  // GetFullPathNameW takes long paths and resolves ".", "..", "/" and the working folder, which
  // the prefixed form no longer would.
  std::vector<wchar_t> full(MAX_PATH);
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return *wide;  // left to the call that uses it to fail with the system's reason
    if (n < full.size()) {
      std::wstring absolute(full.data(), n);
      if (StartsWith(absolute, L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
      return L"\\\\?\\" + absolute;
    }
    full.resize(n + 1);
  }
  return *wide;
}

Result<std::string> EntryName(std::wstring_view name, std::string_view folder) {
  auto narrow = TryNarrow(name);
  if (!narrow) return Fail(std::string(folder) + ": a name there is not valid UTF-16");
  return *narrow;
}

std::string SystemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = (n && buf) ? Narrow(std::wstring_view(buf, n)) : "";
  if (text.empty()) text = "Winapi error #" + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace qc::platform::win
