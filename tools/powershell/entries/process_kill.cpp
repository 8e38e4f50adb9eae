// taskkill's /F /IM on Linux: match running processes by name and end them with SIGKILL.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/native_path.h"
#include "entries/entries.h"

namespace qc::standin {

namespace {

struct RunningProcess {
  pid_t pid;
  std::string comm;   // the kernel's name, at most 15 characters
  std::string argv0;  // base name of the first argument, which a long name survives in
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// nullopt for processes that are gone or are zombies: those count as ended already.
std::optional<RunningProcess> Inspect(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(proc + "/stat");
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  RunningProcess p{pid, stat.substr(open + 1, close - open - 1), {}};
  std::string cmdline = ReadFile(proc + "/cmdline");
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  size_t slash = first.find_last_of('/');
  p.argv0 = slash == std::string::npos ? first : first.substr(slash + 1);
  return p;
}

bool NameMatches(std::string_view name, std::string_view image) {
  if (name.empty()) return false;
  if (!image.empty() && image.back() == '*') return name.starts_with(image.substr(0, image.size() - 1));
  // Windows image names carry .exe; the Linux executables do not.
  if (name == image) return true;
  return image.ends_with(".exe") && name == image.substr(0, image.size() - 4);
}

// Every live process but the stand-in and the program that ran it for which `wanted` holds.
std::vector<RunningProcess> Matching(const std::function<bool(const RunningProcess&)>& wanted) {
  std::vector<RunningProcess> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self || pid == parent) continue;
    auto p = Inspect(static_cast<pid_t>(pid));
    if (p && wanted(*p)) found.push_back(*p);
  }
  ::closedir(dir);
  return found;
}

// SIGKILL to each, with taskkill's lines and statuses: 0 when one was ended, 1 when all that
// matched refused, 128 when none matched.
int KillAll(const std::vector<RunningProcess>& processes, std::string_view image) {
  const std::string pattern(image);
  int killed = 0;
  int refused = 0;
  for (const auto& p : processes) {
    if (::kill(p.pid, SIGKILL) == 0) {
      ++killed;
      std::printf("SUCCESS: The process \"%s\" with PID %d has been terminated.\n", p.comm.c_str(), p.pid);
    } else if (errno != ESRCH) {
      ++refused;
      std::fprintf(stderr, "ERROR: The process with PID %d could not be terminated. Reason: %s.\n", p.pid,
                   std::strerror(errno));
    }
  }
  if (killed > 0) return 0;
  if (refused > 0) return 1;
  std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", pattern.c_str());
  return 128;
}

}  // namespace

int KillByImageName(std::string_view image) {
  return KillAll(Matching([image](const RunningProcess& p) {
                   return NameMatches(p.comm, image) || NameMatches(p.argv0, image);
                 }),
                 image);
}

int KillByProgramFile(std::string_view image, std::string_view windowsPath) {
  // The program's file, links followed; a process runs it when its /proc/<pid>/exe (which the
  // kernel resolves to the running file) is the same device and inode. Processes we may not
  // inspect are not ours to kill.
  struct stat program {};
  const bool present = ::stat(qc::platform::NativePath(windowsPath).c_str(), &program) == 0;
  return KillAll(Matching([&](const RunningProcess& p) {
                   struct stat running {};
                   return present && ::stat(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), &running) == 0 &&
                          running.st_dev == program.st_dev && running.st_ino == program.st_ino;
                 }),
                 image);
}

}  // namespace qc::standin
