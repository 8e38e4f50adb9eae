// Who is at the machine and where Windows would keep their profile: C:\Users\<name>.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "entries/entries.h"

namespace qc::standin {

namespace {

// The services map C: to the same drive root, so this is the one system disk.
constexpr std::string_view SystemDriveLetter = "C";

// A login on a local terminal or display, as opposed to one over the network.
bool IsLocalSeat(std::string_view line) {
  return line.starts_with("tty") || line.starts_with(":") || line.starts_with("console") || line.starts_with("seat");
}

bool IsAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string UserOfLocalSeat() {
  std::string name;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS || !IsAlive(entry->ut_pid)) continue;
    std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
    std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
    if (!user.empty() && IsLocalSeat(line)) {
      name = user;
      break;
    }
  }
  ::endutxent();
  return name;
}

std::string UserOfThisProcess() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return std::to_string(::geteuid());
}

int PrintProfile(const std::string& name) {
  std::printf("%s:\\Users\\%s\n", std::string(SystemDriveLetter).c_str(), name.c_str());
  return 0;
}

}  // namespace

// The owner of the local seat (the utmp records that logind and login keep), else the user who
// ran sudo, else the account of this process.
int PrintConsoleUserProfile() {
  std::string name = UserOfLocalSeat();
  if (name.empty())
    if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) name = sudoUser;
  if (name.empty()) name = UserOfThisProcess();
  return PrintProfile(name);
}

int PrintProcessAccountProfile() { return PrintProfile(UserOfThisProcess()); }

int PrintSystemDisk() {
  std::printf("%s\n", std::string(SystemDriveLetter).c_str());
  return 0;
}

}  // namespace qc::standin
