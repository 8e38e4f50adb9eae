#include "common/helpers/log_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "build_config.h"
#include "common/helpers/log.h"
#include "common/helpers/rotating_writer.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/native_path.h"

namespace qc::helpers {
namespace {

constexpr std::string_view RoamingFolderFormat = "{}\\AppData\\Roaming\\Quelvar Connect\\";

// Reads like the platform's file errors: "open <path>: no such file or directory".
std::string openErrorText(std::string_view path, int code) {
  std::string reason = std::generic_category().message(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return fmt::format("open {}: {}", path, reason);
}

// Paths are UTF-8; on Windows the narrow file functions would read them in the ANSI code page.
std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::FILE* openForAppend(const std::filesystem::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"a");
#else
  return std::fopen(p.c_str(), "a");
#endif
}

// No logger exists yet: the set-up speaks on standard output.
void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void productionLogFileInit(std::string_view file_name) {
  const std::string home = GetUserHomeDir();
  const std::string tmpLogFile = fmt::format(fmt::runtime(RoamingFolderFormat), home) + std::string(file_name);
  const std::string native = platform::NativePath(tmpLogFile);
  const std::filesystem::path file = pathOf(native);

  // Creates the file (0666 before the umask, as fopen does) so it exists before the first entry;
  // a missing folder is made by the writer later.
  if (std::FILE* probe = openForAppend(file)) {
    std::fclose(probe);
  } else {
    printLine("Error opening file " + openErrorText(tmpLogFile, errno) + "\n");
  }

  RotatingFileSettings settings;
  settings.path = native;
  logger().SetWriter(std::make_unique<RotatingFileWriter>(std::move(settings)));

  // Readable and writable by the user's own programs, not only by the service's account.
  std::error_code ignored;
  std::filesystem::permissions(file, std::filesystem::perms(0666), ignored);

  logger().Info("Log file location : " + tmpLogFile);
}

}  // namespace

void LogFileInit(std::string_view file_name) {
  // Development: the logger writes to standard error from the start; nothing to set up.
  if (!build::IsProduction()) return;
  productionLogFileInit(file_name);
}

}  // namespace qc::helpers
