/*
 * Finds the running program through the /proc/self/exe link, which depends on neither the working
 * folder nor argv[0], and derives its folder from that path.
 */
#include "common/platform/executable.h"

#include <filesystem>
#include <system_error>

namespace qc::platform {

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("readlink /proc/self/exe: " + ec.message());
  return exe.string();
}

Result<std::string> ExecutableFolder() {
  auto exe = ExecutablePath();
  if (!exe) return exe;
  return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace qc::platform
