/*
 * Forks, drops to the account's ids in the child and executes the program with its standard output
 * on a pipe. The parent reads that pipe until it closes or the deadline passes, then reaps the
 * child or kills it. Text is handed back only after a normal exit with 0.
 */
#include "helper/support/run_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qc::testing {

std::optional<std::string> RunAsUser(const std::string& user, const std::string& program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  // Looked up before the fork: the child of a threaded process may only make system calls.
  const passwd* account = ::getpwnam(user.c_str());
  if (!account) return std::nullopt;
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into strings, which must not grow from here on.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* env[] = {nullptr};

  int out[2];
  // Both pipe ends close at exec, while the copy on descriptor 1 stays open for the program.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    // The uid goes last: once root is given up, the groups can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string printed;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Its output ended; the exit follows at once unless it is stuck past the limit.
  pid_t ended = 0;
  // Up to 200 waits of 10 ms, 2 s in all, follow the read loop before the child is killed.
  for (int i = 0; i < 200 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  if (ended != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return printed;
}

}  // namespace qc::testing
