#include "common/helpers/log_file.h"

#include <memory>
#include <string>

#include "build_config.h"
#include "common/helpers/log.h"
#include "common/helpers/rotating_writer.h"
#include "common/platform/console.h"
#include "common/platform/files.h"

namespace qc::helpers {
namespace {

// A new file is made readable and writable by the user's own programs, not only by the
// service's account; an existing one keeps its mode and owner, whoever made it.
Status OpenLogFile(const platform::Folder& folder, std::string_view file_name) {
  if (auto created = folder.OpenForWriting(file_name, {.mode = 0666, .truncate = false, .exclusive = true})) {
    (void)created->SetMode(0666);
    return {};
  }
  if (auto existing = folder.OpenForWriting(file_name, {.truncate = false}); !existing) return Fail(existing.error());
  return {};
}

void productionLogFileInit(std::string_view file_name, const UserResolver& users) {
  const std::string tmpLogFile = RoamingFolder(users.GetUserHomeDir()) + std::string(file_name);

  // The roaming folder is the user's to change: reached without following a link, and held for
  // the writer's life, which reaches the file only through it.
  auto folder = users.OpenRoamingFolder(true);
  Status opened = folder ? OpenLogFile(*folder, file_name) : Status(Fail(folder.error()));
  // No logger exists yet: the set-up speaks on standard output.
  if (!opened)
    (void)platform::WriteToStandardStream(platform::StandardStream::Output,
                                          "Error opening file " + opened.error().text + "\n");
  // Without its folder the log has nowhere to go; an unopenable file is the writer's to move aside.
  if (!folder) return;

  RotatingFileSettings settings;
  settings.folder = std::make_shared<platform::Folder>(std::move(*folder));
  settings.file_name = std::string(file_name);
  logger().SetWriter(std::make_unique<RotatingFileWriter>(std::move(settings)));

  logger().Info("Log file location : " + tmpLogFile);
}

}  // namespace

void LogFileInit(std::string_view file_name, const UserResolver& users) {
  // Development: the logger writes to standard error from the start; nothing to set up.
  if (!build::IsProduction()) return;
  productionLogFileInit(file_name, users);
}

}  // namespace qc::helpers
