#include "helpers/log_file.h"

#include "build_config.h"
#include "helpers/log.h"

namespace qc::helpers {

void LogFileInit(std::string_view /*file_name*/) {
  // Development: the logger writes to standard error from the start; nothing to set up.
  if (!build::IsProduction()) return;
}

}  // namespace qc::helpers
