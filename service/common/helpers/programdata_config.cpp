#include "common/helpers/programdata_config.h"

#include <cstdlib>
#include <exception>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/json.h"
#include "common/platform/console.h"
#include "common/platform/files.h"

namespace qc::helpers {
namespace {

using ConfigMap = std::map<std::string, std::string>;  // std::string orders by unsigned bytes

constexpr std::string_view ConfigFileName = "config.json";

// Unset and empty both come back as "", so callers need a single check for either case.
std::string programDataValue() {
  const char* value = std::getenv(std::string(ProgramDataVariable).c_str());
  return value ? value : "";
}

bool isSeparator(char ch) { return ch == '\\' || ch == '/'; }

// Joins like a Windows path join: one backslash between parts, forward slashes normalised, runs
// of separators collapsed (a leading "\\" of a network path is kept).
std::string joinWindowsPath(std::string_view base, std::string_view rest) {
  std::string joined = std::string(base) + "\\" + std::string(rest);
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    char ch = isSeparator(joined[i]) ? '\\' : joined[i];
    // Starting at index 2 lets both leading backslashes of a network path through, and means out
    // is never empty when back() is called. "C:\Data\" joined with "a/b" gives "C:\Data\a\b": the
    // doubled separator after Data shrinks to one.
    if (ch == '\\' && i >= 2 && out.back() == '\\') continue;
    out.push_back(ch);
  }
  return out;
}

// nlohmann's messages start with "[json.exception.<kind>.<n>] "; the rest is the useful part.
std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (auto pos = text.find("] "); !text.empty() && text.front() == '[' && pos != std::string_view::npos)
    text.remove_prefix(pos + 2);
  return std::string(text);
}

// Decodes one JSON object of texts; null stands for an empty object, as does a null member value.
Result<ConfigMap> decodeConfig(std::string_view text) {
  // Blank text is refused before parsing, so an empty file is an error here; a caller that accepts
  // one must test for it first.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail("unexpected end of JSON input");
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(jsonErrorText(e));
  }
  ConfigMap config;
  if (document.is_null()) return config;
  if (!document.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into a map of texts", document.type_name()));
  // One value of another type fails the whole decode: {"a":null,"b":"x"} gives a="" and b="x", but
  // {"a":1} gives an error and no map.
  for (const auto& [key, value] : document.items()) {
    if (value.is_null()) {
      config[key] = "";
    } else if (value.is_string()) {
      config[key] = value.get<std::string>();
    } else {
      return Fail(fmt::format("json: cannot unmarshal {} into the text value of \"{}\"", value.type_name(), key));
    }
  }
  return config;
}

std::string quoteJSON(const std::string& text) {
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw.
  return EscapeHTMLInJSON(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> encodeConfig(const ConfigMap& config) {
  if (config.empty()) return std::string("{}");
  std::string out = "{\n";
  try {
    size_t left = config.size();
    for (const auto& [key, value] : config) {
      // The countdown leaves the last entry without a comma, as JSON requires: with two entries,
      // left falls to 1 (comma), then to 0 (none).
      out += fmt::format("  {}: {}{}\n", quoteJSON(key), quoteJSON(value), --left > 0 ? "," : "");
    }
  } catch (const std::exception& e) {
    return Fail(jsonErrorText(e));
  }
  out += "}";
  return out;
}

void printLine(const std::string& text) {
  (void)platform::WriteToStandardStream(platform::StandardStream::Output, text);
}

constexpr unsigned ConfigFileMode = 0644;
constexpr unsigned ConfigFolderMode = 0755;
constexpr std::string_view RunFolderName = "run";
constexpr std::string_view NotSet = "ProgramData environment variable not set";

bool containsName(const platform::Folder& folder, std::string_view name) {
  auto entries = folder.List();
  if (!entries) return true;  // unknown: taken as there, so its open error is reported
  for (const auto& entry : *entries)
    if (entry.name == name) return true;
  return false;
}

}  // namespace

namespace {

// The product's folders below ProgramData, reached from ProgramData itself one held folder at a
// time: users may create folders in ProgramData, so each is made protected (Users may read it),
// and one found with other rights was planted and is moved aside.
Result<platform::Folder> openProtectedFolders(std::string_view relative) {
  std::string programData = programDataValue();
  if (programData.empty()) return Fail(std::string(NotSet));
  // ProgramData itself is the machine's and always there; only a test's or a bare system's
  // drive lacks it.
  if (!platform::Exists(programData))
    if (auto made = platform::MakeFolders(programData, ConfigFolderMode); !made) return Fail(made.error());
  auto folder = platform::Folder::Open(programData, "");
  if (!folder) return folder;
  const std::string names = joinWindowsPath(relative, "");  // forward slashes too
  for (std::string_view name : platform::FolderNames(names)) {
    auto next = folder->MakeProtectedSub(name, platform::ProtectedReaders::kUsers);
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

Status CreateFolderUnderProgramData(std::string_view folderName) {
  std::string programData = programDataValue();
  if (programData.empty()) return Fail(std::string(NotSet));
  const bool existed = platform::Folder::Open(programData, joinWindowsPath(folderName, "")).has_value();
  auto made = openProtectedFolders(folderName);
  if (!made) return Fail(made.error());
  if (existed) {
    printLine(fmt::format("Folder '{}' already exists under ProgramData. Skipping creation.\n", folderName));
  } else {
    printLine(fmt::format("Folder '{}' created under ProgramData.\n", folderName));
  }
  return {};
}

Status UpdateProgramDataConfigFile(std::string_view key, std::string_view value) {
  [[maybe_unused]] auto created = CreateFolderUnderProgramData(ProgramDataFolderName);
  auto folder = openProtectedFolders(ProgramDataFolderName);
  if (!folder && folder.error().text == NotSet) return Fail(folder.error());
  if (!folder) return Fail("error reading JSON file: " + folder.error().text);

  std::string text = "{}";  // no file yet
  if (containsName(*folder, ConfigFileName)) {
    auto file = folder->OpenForReading(ConfigFileName);
    auto content = file ? file->ReadAll() : Result<std::string>(Fail(file.error()));
    if (!content) return Fail("error reading JSON file: " + content.error().text);
    text = std::move(*content);
  }

  ConfigMap config;
  if (!text.empty()) {
    auto decoded = decodeConfig(text);
    if (!decoded) return Fail("error unmarshalling JSON data: " + decoded.error().text);
    config = std::move(*decoded);
  }
  config[std::string(key)] = std::string(value);

  auto encoded = encodeConfig(config);
  if (!encoded) return Fail("error marshalling updated config to JSON: " + encoded.error().text);
  // Both services update the file: a reader must never see half of it.
  if (auto written = folder->WriteAtomically(ConfigFileName, *encoded, ConfigFileMode); !written)
    return Fail("error writing updated JSON to file: " + written.error().text);
  return {};
}

Result<std::string> ReadProgramDataConfigJson(std::string_view key) {
  auto folder = openProtectedFolders(ProgramDataFolderName);
  if (!folder && folder.error().text == NotSet) return Fail(folder.error());
  if (!folder) return Fail("error reading JSON file: " + folder.error().text);
  auto file = folder->OpenForReading(ConfigFileName);
  if (!file) return Fail("error reading JSON file: " + file.error().text);
  auto content = file->ReadAll();
  if (!content) return Fail("error reading JSON file: " + content.error().text);
  auto decoded = decodeConfig(*content);
  if (!decoded) return Fail("error unmarshalling JSON data: " + decoded.error().text);
  auto found = decoded->find(std::string(key));
  if (found == decoded->end()) return Fail(fmt::format("key '{}' not found in the config", key));
  return found->second;
}

Result<platform::Folder> OpenProtectedFolder() {
  auto product = openProtectedFolders(ProgramDataFolderName);
  if (!product) return product;
  // Only the services' account may read what is kept here.
  return product->MakeProtectedSub(RunFolderName, platform::ProtectedReaders::kNone);
}

Result<std::string> ProtectedFolder() {
  auto folder = OpenProtectedFolder();
  if (!folder) return Fail(folder.error());
  return folder->Path();
}

}  // namespace qc::helpers
