// The machine-wide settings file both services read and update, holding whatever bytes were left
// in it. A malformed file is left as it is; a good one keeps its other keys through an update,
// and the updated key reads back as written.
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/helpers/programdata_config.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using qc::fuzz::Require;

fs::path ConfigFile() { return qc::fuzz::ScratchDir() / "drives/C/ProgramData/Quelvar Connect/config.json"; }

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  ::setenv("QUELVAR_DRIVE_ROOT", (qc::fuzz::ScratchDir() / "drives").c_str(), 1);
  ::setenv("ProgramData", "C:\\ProgramData", 1);
  fs::create_directories(ConfigFile().parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string readKey = in.ConsumeRandomLengthString(32);
  const std::string key = in.ConsumeRandomLengthString(32);
  const std::string value = in.ConsumeRandomLengthString(64);
  const std::string file = in.ConsumeRemainingBytesAsString();
  {
    std::ofstream out(ConfigFile(), std::ios::binary | std::ios::trunc);
    out << file;
  }

  auto before = qc::helpers::ReadProgramDataConfigJson(readKey);
  auto updated = qc::helpers::UpdateProgramDataConfigFile(key, value);
  if (!updated) {
    Require(Contents(ConfigFile()) == file, "a settings file that cannot be updated is left as it was");
    Require(!file.empty(), "an empty file is updated");
    return 0;
  }
  // Text that is not UTF-8 is stored with replacement characters, under another key then.
  if (!ValidUtf8(key)) return 0;
  auto after = qc::helpers::ReadProgramDataConfigJson(key);
  Require(after.has_value(), "the updated key reads back");
  if (ValidUtf8(value)) Require(*after == value, "the updated key holds what was written");
  if (before && readKey != key && ValidUtf8(readKey)) {
    auto kept = qc::helpers::ReadProgramDataConfigJson(readKey);
    Require(kept.has_value() && *kept == *before, "an update keeps the other keys");
  }
  return 0;
}
