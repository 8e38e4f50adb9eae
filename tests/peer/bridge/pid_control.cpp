/*
 * Looks up processes in /proc and ends them with signals. StopIfComm checks the name before each
 * signal and polls IsAlive after it, which also works for a process that is not a child and could
 * not be waited for.
 */
#include "pid_control.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qc::peer {
namespace {

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (IsAlive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

bool IsAlive(pid_t pid) {
  // kill() takes 0 and negative pids as process groups; refusing them here keeps StopIfComm from
  // signalling one.
  if (pid <= 0) return false;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  // The state follows the last ')' because the name in parentheses may hold anything.
  auto close = stat.rfind(')');
  // In "42 (a) b) S 1" the last ')' is at 8, so the state is at 10.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string CommOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(file, comm);
  return comm;
}

bool StopIfComm(pid_t pid, std::string_view comm) {
  if (!IsAlive(pid) || CommOf(pid) != comm) return true;
  kill(pid, SIGTERM);
  if (waitGone(pid, std::chrono::seconds(5))) return true;
  // The pid may have passed to another process during the wait.
  if (CommOf(pid) != comm) return true;
  kill(pid, SIGKILL);
  return waitGone(pid, std::chrono::seconds(2));
}

pid_t ReadPidFile(const std::string& path) {
  std::ifstream file(path);
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace qc::peer
