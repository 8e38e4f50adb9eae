// Cost per call of ExecuteCommand running a trivial command through the powershell.exe stand-in,
// next to spawning the same stand-in directly with posix_spawn and waitpid. The calls of the
// methods are interleaved so that drift of the machine touches all of them alike.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/constants/commands.h"
#include "common/helpers/exec.h"
#include "common/helpers/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DefaultCalls = 200;
constexpr int WarmUpCalls = 5;

// Full path of the program, used for the direct spawn and in the failure message.
const std::string Standin = std::string(QUELVAR_STANDIN_DIR) + "/powershell.exe";
const std::string Command(qc::commands::SystemDisk);  // prints "C" and ends

// Succeeds only if the output is exactly "C", so a run that starts but prints something else stops
// the bench instead of being timed.
bool ThroughRunner(std::chrono::milliseconds limit) {
  // Built once, on the first warm-up call, so that its construction falls outside the timed calls.
  static const qc::helpers::CommandRunner runner;
  auto out = runner.ExecuteCommand(Command, "", limit);
  return out.has_value() && *out == "C";
}

// The bare minimum: the same program and arguments, output to /dev/null, no pipes, no deadline.
bool DirectSpawn() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The argument vector needs writable char pointers while Command is const, so local strings own
  // the characters until the spawn has returned.
  std::string program = "powershell.exe";
  std::string flag = "/c";
  std::string command = Command;
  char* argv[] = {program.data(), flag.data(), command.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, Standin.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR waits again. Reaping within
  // the call puts the child's whole run in the measured time and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Method {
  std::string name;
  std::function<bool()> call;
  std::vector<double> micros;
};

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Takes a copy because sorting would reorder the caller's samples. For an even count it picks the
// upper of the two middle values: 1, 2, 3, 4 gives index 2, so 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and so ends in the usage message.
  int calls = argc > 1 ? std::atoi(argv[1]) : DefaultCalls;
  if (calls <= 0 || calls > 1'000'000) {
    std::fprintf(stderr, "usage: %s [calls per method, default %d]\n", argv[0], DefaultCalls);
    return 2;
  }
  // ExecuteCommand finds powershell.exe on the search path, as the services do.
  std::string path = std::string(QUELVAR_STANDIN_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  // The direct spawn must stay last: the ratios below take the last entry as their baseline.
  std::vector<Method> methods = {
      {"ExecuteCommand, no limit", [] { return ThroughRunner(qc::helpers::NoTimeout); }, {}},
      {"ExecuteCommand, 5 s limit", [] { return ThroughRunner(std::chrono::milliseconds(5000)); }, {}},
      {"posix_spawn + waitpid", DirectSpawn, {}},
  };
  for (auto& m : methods) {
    for (int i = 0; i < WarmUpCalls; ++i)
      if (!m.call()) {
        std::fprintf(stderr, "%s failed: is %s built?\n", m.name.c_str(), Standin.c_str());
        return 1;
      }
  }
  for (int i = 0; i < calls; ++i) {
    for (auto& m : methods) {
      auto began = Clock::now();
      if (!m.call()) {
        std::fprintf(stderr, "%s failed on call %d\n", m.name.c_str(), i + 1);
        return 1;
      }
      // The clock is read before push_back runs, so growth of the vector is not counted in the
      // sample.
      m.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
  }

  fmt::print("{} calls per method of `powershell.exe /c \"{}\"`\n", calls, Command);
  fmt::print("{:<28} {:>12} {:>12}\n", "method", "mean µs", "median µs");
  for (const auto& m : methods) fmt::print("{:<28} {:>12.0f} {:>12.0f}\n", m.name, Mean(m.micros), Median(m.micros));
  const Method& direct = methods.back();
  // Stops one short of the end so that the baseline is not compared with itself.
  for (size_t i = 0; i + 1 < methods.size(); ++i)
    fmt::print("ratio {} / direct: {:.2f} (mean), {:.2f} (median)\n", methods[i].name,
               Mean(methods[i].micros) / Mean(direct.micros), Median(methods[i].micros) / Median(direct.micros));
  return 0;
}
