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

// A login on a local terminal or display, as opposed to one over the network.
bool IsLocalSeat(std::string_view line) {
  return line.starts_with("tty") || line.starts_with(":") || line.starts_with("console") || line.starts_with("seat");
}

// The name becomes one step of a Windows path (C:\Users\<name>) and one line of output: a record
// whose name could not be that names nobody.
bool IsAccountName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool IsAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The owner of the local seat, from the utmp records that logind and login keep (or from the
// file that $QUELVAR_UTMP_FILE names, so tests can seat whom they like); empty when nobody is
// logged on there.
std::string UserOfLocalSeat() {
  std::string name;
  if (const char* file = std::getenv("QUELVAR_UTMP_FILE"); file && *file) ::utmpxname(file);
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS || !IsAlive(entry->ut_pid)) continue;
    std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
    std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
    if (IsAccountName(user) && IsLocalSeat(line)) {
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

// The owner of the local seat, else the user who ran sudo, else the account of this process.
int PrintConsoleUserProfile() {
  std::string name = UserOfLocalSeat();
  if (name.empty())
    if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) name = sudoUser;
  if (name.empty()) name = UserOfThisProcess();
  return PrintProfile(name);
}

int PrintProcessAccountProfile() { return PrintProfile(UserOfThisProcess()); }

// Windows' "<computer>\<account>" of the console user; nothing when nobody is logged on. No
// fallback here: the user watch must see a log-off as one.
int PrintLoggedOnUser() {
  std::string name = UserOfLocalSeat();
  if (name.empty()) return 0;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "%s", "localhost");
  std::printf("%s\\%s\n", host, name.c_str());
  return 0;
}

int PrintSystemDisk() {
  std::printf("%s\n", std::string(SystemDriveLetter).c_str());
  return 0;
}

}  // namespace qc::standin
