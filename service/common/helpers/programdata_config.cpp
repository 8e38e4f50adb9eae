#include "common/helpers/programdata_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/json.h"
#include "common/platform/native_path.h"

namespace qc::helpers {
namespace {

using ConfigMap = std::map<std::string, std::string>;  // std::string orders by unsigned bytes

constexpr std::string_view ConfigFileRelative = "Quelvar Connect/config.json";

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
    if (ch == '\\' && i >= 2 && out.back() == '\\') continue;
    out.push_back(ch);
  }
  return out;
}

// Errors read like the platform's file errors: "<op> <path>: no such file or directory".
std::string errnoText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(code)));
}

struct ReadFailure {
  int code;
  Error error;
};

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) {
  std::string native = platform::NativePath(path);
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    return std::unexpected(ReadFailure{code, pathError("open", path, code)});
  }
  std::string content;
  char buffer[8192];
  for (;;) {  // ends at end of file or on the first error
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{code, pathError("read", path, code)});
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string native = platform::NativePath(path);
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Fail(pathError("write", path, code));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(platform::NativePath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and its missing parents; `depth` bounds the recursion on odd inputs.
Status makeFolders(const std::string& path, mode_t mode, int depth = 0) {
  struct stat info {};
  if (::stat(platform::NativePath(path).c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  if (start > 1 && depth < 256) {
    std::string parent = path.substr(0, start - 1);
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';  // "C:" alone is not the drive's root
    if (auto made = makeFolders(parent, mode, depth + 1); !made) return made;
  }
  if (::mkdir(platform::NativePath(path).c_str(), mode) != 0) {
    int code = errno;
    if (isDirectory(path)) return {};  // made by someone else meanwhile
    return Fail(pathError("mkdir", path, code));
  }
  return {};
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
  return EscapeHTMLInJSON(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> encodeConfig(const ConfigMap& config) {
  if (config.empty()) return std::string("{}");
  std::string out = "{\n";
  try {
    size_t left = config.size();
    for (const auto& [key, value] : config) {
      out += fmt::format("  {}: {}{}\n", quoteJSON(key), quoteJSON(value), --left > 0 ? "," : "");
    }
  } catch (const std::exception& e) {
    return Fail(jsonErrorText(e));
  }
  out += "}";
  return out;
}

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);  // the line must be out before a caller's next step, as an unbuffered print
}

constexpr mode_t ConfigFileMode = 0644;
constexpr mode_t ConfigFolderMode = 0755;
constexpr std::string_view NotSet = "ProgramData environment variable not set";

}  // namespace

Status CreateFolderUnderProgramData(std::string_view folderName) {
  std::string programData = programDataValue();
  if (programData.empty()) return Fail(std::string(NotSet));
  std::string folder = joinWindowsPath(programData, folderName);
  struct stat info {};
  if (::stat(platform::NativePath(folder).c_str(), &info) == 0) {
    printLine(fmt::format("Folder '{}' already exists under ProgramData. Skipping creation.\n", folderName));
    return {};
  }
  if (auto made = makeFolders(folder, ConfigFolderMode); !made) return made;
  printLine(fmt::format("Folder '{}' created under ProgramData.\n", folderName));
  return {};
}

Status UpdateProgramDataConfigFile(std::string_view key, std::string_view value) {
  [[maybe_unused]] auto folder = CreateFolderUnderProgramData(ProgramDataFolderName);
  std::string programData = programDataValue();
  if (programData.empty()) return Fail(std::string(NotSet));
  std::string path = joinWindowsPath(programData, ConfigFileRelative);

  std::string text;
  if (auto content = readWholeFile(path)) {
    text = std::move(*content);
  } else if (content.error().code == ENOENT) {
    text = "{}";
  } else {
    return Fail("error reading JSON file: " + content.error().error.text);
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
  if (auto written = writeWholeFile(path, *encoded, ConfigFileMode); !written)
    return Fail("error writing updated JSON to file: " + written.error().text);
  return {};
}

Result<std::string> ReadProgramDataConfigJson(std::string_view key) {
  std::string programData = programDataValue();
  if (programData.empty()) return Fail(std::string(NotSet));
  std::string path = joinWindowsPath(programData, ConfigFileRelative);

  auto content = readWholeFile(path);
  if (!content) return Fail("error reading JSON file: " + content.error().error.text);
  auto decoded = decodeConfig(*content);
  if (!decoded) return Fail("error unmarshalling JSON data: " + decoded.error().text);
  auto found = decoded->find(std::string(key));
  if (found == decoded->end()) return Fail(fmt::format("key '{}' not found in the config", key));
  return found->second;
}

}  // namespace qc::helpers
