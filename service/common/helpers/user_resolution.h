#pragma once
// Who is logged on at the machine, which drive holds Program Files, and that user's folders.
// Both services run as LocalSystem, yet their logs and temporary files belong to that user.
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/helpers/exec.h"
#include "common/platform/files.h"

namespace qc::helpers {

// The user name of last resort: the helper service always answers with a name, and the
// connection service builds its paths with it when no user could be found.
inline constexpr std::string_view DefaultUsername = "Default";
// The drive the connection service builds its paths on when the disk query fails.
inline constexpr std::string_view DefaultDiskName = "C";

// A name together with the error met on the way: the helper service returns "Default" and the
// error at once, the connection service an empty name and the error.
struct UserNameResult {
  std::string name;
  std::optional<Error> error;
};

// How a program finds the logged-on user's name; each program states its own.
enum class UserNamePolicy {
  // The console user's profile, else the stored name; no name when neither has one (the
  // connection service).
  ConsoleUser,
  // The console user's profile, else that of the program's own account, else the stored name,
  // else "Default": always a name (the helper service).
  ConsoleUserOrOwnAccount,
};

// One program's way to the logged-on user and that user's folders: its command runner and its
// name policy. The caches behind it belong to the process.
class UserResolver {
 public:
  UserResolver(CommandRunner runner, UserNamePolicy policy) : runner_(runner), policy_(policy) {}

  // The logged-on user's profile folder name (C:\Users\user1 -> user1); cached once found and
  // remembered in the ProgramData settings file as the fallback for a later start.
  UserNameResult GetSystemUsername() const;

  // The console user's profile folder name as the system tells it now: no cache, no fallback;
  // empty when nobody is logged on there or the query fails. For deciding who may call.
  std::string ConsoleUserNow() const;

  // Drive letter (no colon) of the Program Files folder; cached once found, never on failure.
  Result<std::string> GetSystemDiskName() const;

  // "<disk>:\Users\<user>". Failures are printed on standard output, since this runs while the
  // logger is being set up; missing values become DefaultDiskName / DefaultUsername.
  std::string GetUserHomeDir() const;

  // RoamingFolder(home); failures are logged.
  std::string GetAppDataLocation() const;

  // The roaming product folder, reached from the profile folder without following a link at any
  // step (the user can change everything below the profile) and held open. With `make`, the
  // missing folders on the way are made (0755); existing ones are taken as they are.
  Result<platform::Folder> OpenRoamingFolder(bool make = false) const;

  // Writes `content` to the roaming product folder + fileName, creating the file with `permission`
  // or truncating it (its mode and owner stay); the folder itself must exist. The folder is the
  // user's: a link on the way or a link or second name in the file's place is refused
  // (platform/files.h). Returns the full Windows path.
  Result<std::string> WriteToTmp(std::string_view fileName, std::string_view content, unsigned permission) const;

  // Removes the roaming product folder + fileName, reached the same way. Returns the full Windows path.
  Result<std::string> DeleteFileFromTmp(std::string_view fileName) const;

 private:
  Result<std::string> Query(std::string_view command) const;
  UserNameResult ConsoleUserName() const;
  UserNameResult ConsoleUserOrOwnAccountName() const;

  CommandRunner runner_;
  UserNamePolicy policy_;
};

// The user's roaming product folder below the profile, and as a whole path
// "<home>\AppData\Roaming\Quelvar Connect\", closing backslash included.
inline constexpr std::string_view RoamingRelative = "AppData\\Roaming\\Quelvar Connect";
std::string RoamingFolder(std::string_view home);

// The product's install folder on `disk` (a drive letter), "<disk>:\Program Files\Quelvar Connect",
// without a closing backslash. Only administrators can write it.
std::string InstallFolder(std::string_view disk);

// n characters drawn uniformly from a-z, A-Z, 0-9 out of the system's entropy source, so
// they may serve as a secret too.
std::string RandomString(size_t n);

// Empties the user name and disk caches. Only tests call this: a service keeps them for life.
void ResetUserCachesForTesting();

}  // namespace qc::helpers
