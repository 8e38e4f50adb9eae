// CPU of the user watch: runs the connection service's watch over the logged-on user, with the
// real powershell.exe stand-in, for a while and prints the CPU time it took, its own and that of
// the PowerShell runs it waited for, as a share of one core.
//
// The seat is a utmp file of the bench's own naming one user who never changes, so no pass ever
// sends the restart request: nothing goes to the helper's port, and the figure is the steady
// cost of the two queries and the sleep of every pass.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service/modules/systemUserState/system_user_state.h"

namespace {

constexpr int DefaultSeconds = 600;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// One login record for this process's account on a local line, held by this process.
bool WriteSeat(const std::string& path) {
  utmpx record{};
  record.ut_type = USER_PROCESS;
  record.ut_pid = ::getpid();
  std::strncpy(record.ut_line, "tty7", sizeof record.ut_line);
  std::strncpy(record.ut_id, "7", sizeof record.ut_id);
  const passwd* me = ::getpwuid(::geteuid());
  std::strncpy(record.ut_user, me && me->pw_name ? me->pw_name : "bench", sizeof record.ut_user);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(&record, sizeof record, 1, file) == 1;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : DefaultSeconds;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds, default %d]\n", argv[0], DefaultSeconds);
    return 2;
  }
  // The stand-in first on the search path, as the services find it on Linux.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(QUELVAR_STANDIN_DIR) + ":" + (path ? path : "")).c_str(), 1);
  const std::string seat = "/tmp/user_watch_bench." + std::to_string(::getpid()) + ".utmp";
  if (!WriteSeat(seat)) {
    std::fprintf(stderr, "cannot write %s\n", seat.c_str());
    return 1;
  }
  ::setenv("QUELVAR_UTMP_FILE", seat.c_str(), 1);

  const auto began = std::chrono::steady_clock::now();
  const double cpuBefore = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  std::thread(qcs::modules::ChangeUserRestartService).detach();  // never returns; ends with us
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double self = CpuSeconds(RUSAGE_SELF);
  const double children = CpuSeconds(RUSAGE_CHILDREN);
  const double cpu = self + children - cpuBefore;

  std::printf("wall %.1f s  cpu %.3f s (self %.3f s, PowerShell runs %.3f s)  = %.3f%% of one core\n", wall, cpu,
              self, children, 100.0 * cpu / wall);
  std::fflush(stdout);
  ::unlink(seat.c_str());
  std::_Exit(0);  // the watch's thread is never joined
}
