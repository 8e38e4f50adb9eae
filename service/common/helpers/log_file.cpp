#include "common/helpers/log_file.h"

#include <memory>
#include <string>

#include "build_config.h"
#include "common/helpers/log.h"
#include "common/helpers/rotating_writer.h"
#include "common/platform/console.h"
#include "common/platform/files.h"
#include "common/platform/native_path.h"

namespace qc::helpers {
namespace {

void productionLogFileInit(std::string_view file_name, const UserResolver& users) {
  const std::string tmpLogFile = RoamingFolder(users.GetUserHomeDir()) + std::string(file_name);

  // Creates the file so it exists before the first entry, readable and writable by the user's own
  // programs, not only by the service's account; a missing folder is made by the writer later.
  if (auto probe = platform::OpenForWriting(tmpLogFile, {.mode = 0666, .truncate = false})) {
    (void)probe->SetMode(0666);
  } else {
    // No logger exists yet: the set-up speaks on standard output.
    (void)platform::WriteToStandardStream(platform::StandardStream::Output,
                                          "Error opening file " + probe.error().text + "\n");
  }

  RotatingFileSettings settings;
  settings.path = platform::NativePath(tmpLogFile);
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
