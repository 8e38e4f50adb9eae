#include "common/helpers/user_resolution.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/platform/console.h"
#include "common/platform/files.h"

namespace qc::helpers {
namespace {

// A process-wide text that several tasks read and fill at once.
class CachedText {
 public:
  // Returns a copy made under the lock, so the caller's text stays whole while another task stores
  // a new one. The lock spans one call only: two tasks can both find the text empty and both
  // query, and the later Store stays.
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

// Empty means not known yet in both caches, so storing an empty text makes the next lookup query
// again.
CachedText SystemUserName;
CachedText SystemDiskName;

std::string trimSpace(std::string_view text) { return std::string(text::Trim(text)); }

// The profile folder's name is the last piece of its local path.
std::string nameFromProfilePath(std::string_view profilePath) {
  size_t cut = profilePath.rfind('\\');
  return std::string(cut == std::string_view::npos ? profilePath : profilePath.substr(cut + 1));
}

// A name found by a query is cached and remembered for starts where nobody can be queried.
std::string adoptQueriedName(const std::string& name) {
  SystemUserName.Store(name);
  // A failed save does not fail the lookup: the name is already cached for this process, and only
  // the fallback for a later start misses it.
  [[maybe_unused]] auto remembered = UpdateProgramDataConfigFile(LastLoggedInUserKey, name);
  return name;
}

// Without a user or a disk the services still need a folder: they use "Default" and drive C
// rather than build a path with an empty part.
std::string homeFolder(std::string_view user, std::string_view disk) {
  // User "" and disk " D " give "D:\Users\Default". The views passed to format point into these
  // two locals, which therefore have to live until it returns.
  const std::string name = trimSpace(user);
  const std::string drive = trimSpace(disk);
  return fmt::format("{}:\\Users\\{}", drive.empty() ? std::string_view(DefaultDiskName) : std::string_view(drive),
                     name.empty() ? std::string_view(DefaultUsername) : std::string_view(name));
}

void printText(const std::string& text) {
  (void)platform::WriteToStandardStream(platform::StandardStream::Output, text);
}

constexpr std::string_view TmpFileErrorCode = "60006";

}  // namespace

Result<std::string> UserResolver::Query(std::string_view command) const {
  return runner_.ExecuteCommand(command, "", NoTimeout);
}

UserNameResult UserResolver::ConsoleUserName() const {
  auto profile = Query(commands::ConsoleUserProfile);
  if (!profile) {
    // After a failed query the caller gets the error of reading the settings, not that of the
    // query. An empty stored name is returned without an error and is not cached.
    auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey);
    if (!stored) return {"", stored.error()};
    if (stored->empty()) return {"", std::nullopt};
    SystemUserName.Store(*stored);
    return {*stored, std::nullopt};
  }
  std::string name = nameFromProfilePath(*profile);
  if (!name.empty()) return {adoptQueriedName(name), std::nullopt};
  // The query worked but gave no name. The answer comes from the cache, so a name that another
  // task stored in the meantime still counts when the settings hold none; a read error is not
  // reported on this path.
  if (auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey); stored && !stored->empty())
    SystemUserName.Store(*stored);
  return {SystemUserName.Load(), std::nullopt};
}

std::string UserResolver::ConsoleUserNow() const {
  constexpr auto kQueryLimit = std::chrono::seconds(5);  // callers wait for this answer
  auto profile = runner_.ExecuteCommand(commands::ConsoleUserProfile, "", kQueryLimit);
  return profile ? nameFromProfilePath(*profile) : "";
}

UserNameResult UserResolver::ConsoleUserOrOwnAccountName() const {
  auto profile = Query(commands::ConsoleUserProfile);
  // An empty answer counts like a failed query here, so the program's own account is asked in both
  // cases.
  if (!profile || profile->empty()) profile = Query(commands::ProcessAccountProfile);
  if (profile) {
    std::string name = nameFromProfilePath(*profile);
    if (!name.empty()) return {adoptQueriedName(name), std::nullopt};
  }
  auto stored = ReadProgramDataConfigJson(LastLoggedInUserKey);
  if (stored && !stored->empty()) {
    SystemUserName.Store(*stored);
    return {*stored, std::nullopt};
  }
  // The default name is not cached, so the next call queries again. An error goes with it only if
  // the settings could not be read, not if they merely held an empty name.
  std::optional<Error> readError;
  if (!stored) readError = stored.error();
  return {std::string(DefaultUsername), readError};
}

std::string RoamingFolder(std::string_view home) {
  return fmt::format("{}\\{}\\", home, RoamingRelative);
}

std::string InstallFolder(std::string_view disk) { return fmt::format("{}:\\Program Files\\Quelvar Connect", disk); }

UserNameResult UserResolver::GetSystemUsername() const {
  if (std::string cached = SystemUserName.Load(); !cached.empty()) return {cached, std::nullopt};
  switch (policy_) {
    case UserNamePolicy::ConsoleUser: return ConsoleUserName();
    case UserNamePolicy::ConsoleUserOrOwnAccount: return ConsoleUserOrOwnAccountName();
  }
  return ConsoleUserName();
}

Result<std::string> UserResolver::GetSystemDiskName() const {
  if (std::string cached = SystemDiskName.Load(); !cached.empty()) return cached;
  auto output = Query(commands::SystemDisk);
  if (!output) return Fail(output.error());
  // Empty output is still a success: it leaves the cache unfilled, and homeFolder puts the default
  // drive in its place.
  std::string disk = trimSpace(*output);
  SystemDiskName.Store(disk);
  return disk;
}

std::string UserResolver::GetUserHomeDir() const {
  UserNameResult user = GetSystemUsername();
  if (user.error) printText("70005 system username cold not be retrieved" + user.error->text);
  auto disk = GetSystemDiskName();
  if (!disk) printText("70006 system disk name cold not be retrieved" + disk.error().text);
  return homeFolder(user.name, disk ? *disk : "");
}

std::string UserResolver::GetAppDataLocation() const {
  UserNameResult user = GetSystemUsername();
  if (user.error) logger().Error(70005, "system username cold not be retrieved" + user.error->text);
  auto disk = GetSystemDiskName();
  if (!disk) logger().Error(70006, "system disk name cold not be retrieved" + disk.error().text);
  return RoamingFolder(homeFolder(user.name, disk ? *disk : ""));
}

Result<platform::Folder> UserResolver::OpenRoamingFolder(bool make) const {
  auto folder = platform::Folder::Open(GetUserHomeDir(), "");
  if (!folder) return folder;
  for (std::string_view name : platform::FolderNames(RoamingRelative)) {
    auto next = make ? folder->MakeSub(name, 0755) : folder->Sub(name);
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

Result<std::string> UserResolver::WriteToTmp(std::string_view fileName, std::string_view content,
                                             unsigned permission) const {
  // Serves only as the return value; the file itself is opened by name inside the held folder.
  std::string path = RoamingFolder(GetUserHomeDir()) + std::string(fileName);
  const auto failed = [](const Error& error) {
    logger().Error(TmpFileErrorCode, error.text);
    return Fail(error);
  };
  auto folder = OpenRoamingFolder();
  if (!folder) return failed(folder.error());
  auto file = folder->OpenForWriting(fileName, {.mode = permission});
  if (!file) return failed(file.error());
  if (auto written = file->WriteAll(content); !written) return failed(written.error());
  return path;
}

Result<std::string> UserResolver::DeleteFileFromTmp(std::string_view fileName) const {
  std::string path = RoamingFolder(GetUserHomeDir()) + std::string(fileName);
  auto folder = OpenRoamingFolder();
  // Turns a failed open into the same Status as a failed removal, so one branch logs and returns
  // both.
  auto removed = folder ? folder->RemoveFile(fileName) : Status(Fail(folder.error()));
  if (!removed) {
    logger().Error(TmpFileErrorCode, removed.error().text);
    return Fail(removed.error());
  }
  return path;
}

// Drawn from the system's entropy source each time: credential file names and session secrets
// come from here, and no other process may guess them from a seed.
std::string RandomString(size_t n) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // Both bounds are inclusive: 62 letters give indexes 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::string out(n, ' ');
  for (char& ch : out) ch = letters[pick(device)];
  return out;
}

void ResetUserCachesForTesting() {
  SystemUserName.Store("");
  SystemDiskName.Store("");
}

}  // namespace qc::helpers
