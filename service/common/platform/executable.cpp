#include "common/platform/executable.h"

#include <filesystem>

namespace qc::platform {

void ChangeToExecutableFolder() {
  std::error_code ec;
  // The folder's text is UTF-8; Windows would read a plain string in the ANSI code page.
  if (auto folder = ExecutableFolder())
    std::filesystem::current_path(std::filesystem::path(std::u8string(folder->begin(), folder->end())), ec);
}

}  // namespace qc::platform
