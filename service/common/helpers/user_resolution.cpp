#include "common/helpers/user_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/constants/commands.h"
#include "common/helpers/exec.h"
#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/platform/native_path.h"

namespace qc::helpers {
namespace {

// A process-wide text that several tasks read and fill at once.
class CachedText {
 public:
  std::string Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

CachedText SystemUserName;
CachedText SystemDiskName;
std::atomic<UserResolutionFlavor> resolutionFlavor{UserResolutionFlavor::ConnectionService};

std::string trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// The profile folder's name is the last piece of its local path.
std::string nameFromProfilePath(std::string_view profilePath) {
  size_t cut = profilePath.rfind('\\');
  return std::string(cut == std::string_view::npos ? profilePath : profilePath.substr(cut + 1));
}

Result<std::string> runQuery(std::string_view command) { return ExecuteCommand(command, "", NoTimeout); }

// A name found by a query is cached and remembered for starts where nobody can be queried.
std::string adoptQueriedName(const std::string& name) {
  SystemUserName.Store(name);
  [[maybe_unused]] auto remembered = UpdateProgramDataConfigFile(LastLoggedInUserKey, name);
  return name;
}

UserNameResult connectionServiceUsername() {
  auto profile = runQuery(commands::ConsoleUserProfile);
  if (!profile) {
    auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey);
    if (!stored) return {"", stored.error()};
    if (stored->empty()) return {"", std::nullopt};
    SystemUserName.Store(*stored);
    return {*stored, std::nullopt};
  }
  std::string name = nameFromProfilePath(*profile);
  if (!name.empty()) return {adoptQueriedName(name), std::nullopt};
  if (auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey); stored && !stored->empty())
    SystemUserName.Store(*stored);
  return {SystemUserName.Load(), std::nullopt};
}

// The helper service also asks for the profile of its own account and never answers without a name.
UserNameResult helperServiceUsername() {
  auto profile = runQuery(commands::ConsoleUserProfile);
  if (!profile || profile->empty()) profile = runQuery(commands::ProcessAccountProfile);
  if (profile) {
    std::string name = nameFromProfilePath(*profile);
    if (!name.empty()) return {adoptQueriedName(name), std::nullopt};
  }
  auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey);
  if (stored && !stored->empty()) {
    SystemUserName.Store(*stored);
    return {*stored, std::nullopt};
  }
  std::optional<Error> readError;
  if (!stored) readError = stored.error();
  return {std::string(DefaultUsername), readError};
}

// Without a user or a disk the services still need a folder: they use "Default" and drive C
// rather than build a path with an empty part.
std::string homeFolder(std::string_view user, std::string_view disk) {
  const std::string name = trimSpace(user);
  const std::string drive = trimSpace(disk);
  return fmt::format("{}:\\Users\\{}", drive.empty() ? std::string_view(DefaultDiskName) : std::string_view(drive),
                     name.empty() ? std::string_view(DefaultUsername) : std::string_view(name));
}

std::string roamingFolder(std::string_view home) { return fmt::format("{}\\AppData\\Roaming\\Quelvar Connect\\", home); }

void printText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Errors read like the platform's file errors: "<op> <path>: no such file or directory".
Error pathError(std::string_view op, std::string_view path, int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(fmt::format("{} {}: {}", op, path, text));
}

Status writeFile(const std::string& path, std::string_view content, unsigned permission) {
  std::string native = platform::NativePath(path);
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(permission));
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

// Removes a file, or an empty folder, reporting the error that names the real cause.
Status removePath(const std::string& path) {
  std::string native = platform::NativePath(path);
  if (::unlink(native.c_str()) == 0) return {};
  int code = errno;
  if (::rmdir(native.c_str()) == 0) return {};
  if (errno != ENOTDIR) code = errno;
  return Fail(pathError("remove", path, code));
}

constexpr std::string_view TmpFileErrorCode = "60006";

}  // namespace

void SetUserResolutionFlavor(UserResolutionFlavor flavor) { resolutionFlavor.store(flavor); }

UserNameResult GetSystemUsername() {
  if (std::string cached = SystemUserName.Load(); !cached.empty()) return {cached, std::nullopt};
  if (resolutionFlavor.load() == UserResolutionFlavor::HelperService) return helperServiceUsername();
  return connectionServiceUsername();
}

Result<std::string> GetSystemDiskName() {
  if (std::string cached = SystemDiskName.Load(); !cached.empty()) return cached;
  auto output = runQuery(commands::SystemDisk);
  if (!output) return Fail(output.error());
  std::string disk = trimSpace(*output);
  SystemDiskName.Store(disk);
  return disk;
}

std::string GetUserHomeDir() {
  UserNameResult user = GetSystemUsername();
  if (user.error) printText("70005 system username cold not be retrieved" + user.error->text);
  auto disk = GetSystemDiskName();
  if (!disk) printText("70006 system disk name cold not be retrieved" + disk.error().text);
  return homeFolder(user.name, disk ? *disk : "");
}

std::string GetAppDataLocation() {
  UserNameResult user = GetSystemUsername();
  if (user.error) logger().Error(70005, "system username cold not be retrieved" + user.error->text);
  auto disk = GetSystemDiskName();
  if (!disk) logger().Error(70006, "system disk name cold not be retrieved" + disk.error().text);
  return roamingFolder(homeFolder(user.name, disk ? *disk : ""));
}

Result<std::string> WriteToTmp(std::string_view fileName, std::string_view content, unsigned permission) {
  std::string path = roamingFolder(GetUserHomeDir()) + std::string(fileName);
  if (auto written = writeFile(path, content, permission); !written) {
    logger().Error(TmpFileErrorCode, written.error().text);
    return Fail(written.error());
  }
  return path;
}

Result<std::string> DeleteFileFromTmp(std::string_view fileName) {
  std::string path = roamingFolder(GetUserHomeDir()) + std::string(fileName);
  if (auto removed = removePath(path); !removed) {
    logger().Error(TmpFileErrorCode, removed.error().text);
    return Fail(removed.error());
  }
  return path;
}

std::string RandomString(size_t n) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    Generator() {
      std::random_device device;
      auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::seed_seq seed{device(), device(), device(), device(), static_cast<unsigned>(now),
                         static_cast<unsigned>(now >> 32)};
      engine.seed(seed);
    }
  };
  static Generator generator;
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::string out(n, ' ');
  std::lock_guard lock(generator.mutex);
  for (char& ch : out) ch = letters[pick(generator.engine)];
  return out;
}

void ResetUserCachesForTesting() {
  SystemUserName.Store("");
  SystemDiskName.Store("");
}

}  // namespace qc::helpers
