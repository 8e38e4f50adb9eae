#include "common/platform/executable.h"

#include <filesystem>
#include <system_error>

namespace qc::platform {

Result<std::string> ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("readlink /proc/self/exe: " + ec.message());
  return exe.parent_path().string();
}

}  // namespace qc::platform
