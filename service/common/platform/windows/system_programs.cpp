#include "common/platform/windows/system_programs.h"

#include <array>
#include <utility>

#include "common/base/text.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform::win {

namespace {

// Programs that are not directly in the system folder, by their lower-case name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kSubfolders = {{
    {"powershell.exe", "WindowsPowerShell\\v1.0"},
}};

}  // namespace

Result<std::string> SystemFolder() {
  std::array<wchar_t, MAX_PATH + 1> folder{};
  const UINT n = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (n == 0 || n >= folder.size()) return Fail("GetSystemDirectory: " + SystemErrorText(::GetLastError()));
  return Narrow(std::wstring_view(folder.data(), n));
}

std::string SystemProgramPath(std::string_view systemFolder, std::string_view name) {
  std::string file(name);
  const size_t dot = file.find_last_of('.');
  if (dot == std::string::npos || dot == 0) file += ".exe";
  std::string path(systemFolder);
  if (!path.empty() && path.back() != '\\') path += '\\';
  for (const auto& [program, subfolder] : kSubfolders)
    if (text::EqualFold(file, program)) return path + std::string(subfolder) + "\\" + file;
  return path + file;
}

}  // namespace qc::platform::win
