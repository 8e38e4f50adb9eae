#pragma once
// The old files of a log, as they lie beside it in its folder: names that carry the rotation
// time in UTC, and their gzip compression.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qc::helpers {

// An old file of a log as found in its folder.
struct OldLogFile {
  std::string name;  // file name only, with ".gz" if compressed
  std::chrono::system_clock::time_point time;  // the rotation time in the name
  bool compressed = false;
};

inline constexpr std::string_view CompressedSuffix = ".gz";

// "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" for the log file name "<stem><ext>", time in UTC.
std::string OldLogFileName(std::string_view log_file_name, std::chrono::system_clock::time_point when);
// The old file that `file_name` is for the log `log_file_name`, if it is one (with or without ".gz").
std::optional<OldLogFile> ParseOldLogFileName(std::string_view log_file_name, std::string_view file_name);
// gzip the file `name` of `folder` into "<name>.gz" by way of a temporary name in the same
// folder, then remove `name`. A "<name>.gz" already there is left as it is, and the pass fails.
Status GzipOldLogFile(const platform::Folder& folder, std::string_view name);

}  // namespace qc::helpers
