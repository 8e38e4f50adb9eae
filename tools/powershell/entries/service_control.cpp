// The two services' control of each other: "sc.exe query" against the systemd unit folder, and
// their executables run with a "-service" verb.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entries/entries.h"

extern char** environ;

namespace qc::standin {

namespace {

// The same setting as the services' own service layer.
std::string UnitDir() {
  const char* dir = std::getenv("QUELVAR_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs ./<exe> -service <verb> in the working folder, its output going where ours goes.
int RunServiceVerb(const ServiceVerb& v) {
  const std::string windowsName = ".\\" + v.exe;
  const std::string program = "./" + v.exe;
  if (!IsFile(program)) {
    std::fprintf(stderr,
                 "%s : The term '%s' is not recognized as the name of a cmdlet, function, script file, or operable "
                 "program.\n",
                 windowsName.c_str(), windowsName.c_str());
    return 1;
  }
  std::fflush(nullptr);  // nothing of ours may follow the child's lines
  std::vector<std::string> args = {program, "-service", v.verb};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    std::fprintf(stderr, "%s : %s\n", windowsName.c_str(), std::strerror(err));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;  // ended by a signal: PowerShell reports the program as failed
}

}  // namespace

int QueryService(std::string_view name) {
  const std::string service(name);
  if (!IsFile(UnitDir() + "/" + service + ".service")) {
    std::printf("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
                "The specified service does not exist as an installed service.\n\n");
    return 1;
  }
  // Whether the unit runs is systemd's to say; the query only tells that it exists.
  std::printf("\nSERVICE_NAME: %s\n        TYPE               : 10  WIN32_OWN_PROCESS\n\n", service.c_str());
  return 0;
}

int RunServiceVerbs(const std::vector<ServiceVerb>& verbs) {
  int status = 0;
  for (const auto& v : verbs) status = RunServiceVerb(v);  // each runs, whatever the one before did
  return status;
}

}  // namespace qc::standin
