#include "common/platform/process.h"

#include "common/platform/internal/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/platform/internal/os_error_internal.h"
#include "common/platform/os_error.h"

extern char** environ;

namespace qc::platform {

namespace {

// Once the child has ended, programs it started may still hold its output pipes; we read on for
// this long only, so they cannot keep the caller waiting.
constexpr auto OutputGrace = std::chrono::milliseconds(200);
// Without a pidfd the child's end is noticed by asking at this pace.
constexpr auto ReapPollSlice = std::chrono::milliseconds(10);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child writing to a pipe we closed must not end us: writes fail with EPIPE instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Search-path lookup of a bare program name. The result is absolute, because the child changes
// to its working folder before the program is executed.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (path && !rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return Absolute(candidate);
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

Status CheckWorkingDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail("chdir " + dir + ": " + ErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("chdir " + dir + ": " + ErrorText(ENOTDIR));
  return {};
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Pipe ends of one start; whatever is not handed over is closed.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

// O_CLOEXEC: a child started by another thread at the same moment must not inherit our ends.
Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrorText(errno));
  return {};
}

Status RedirectOutput(posix_spawn_file_actions_t& actions, const OutputTarget& target, int childFd,
                      int pipeWriteEnd) {
  switch (target.kind) {
    case OutputTarget::Kind::Capture:
      posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd, childFd);
      break;
    case OutputTarget::Kind::Discard:
      posix_spawn_file_actions_addopen(&actions, childFd, "/dev/null", O_WRONLY, 0);
      break;
    case OutputTarget::Kind::Inherit:
      break;
    case OutputTarget::Kind::File:
      if (target.file < 0) return Fail("invalid output file descriptor");
      posix_spawn_file_actions_adddup2(&actions, static_cast<int>(target.file), childFd);
      break;
  }
  return {};
}

}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* desc = sigdescr_np(code);
  return "signal: " + detail::LowerFirst(desc ? desc : "signal " + std::to_string(code));
}

// The child's process group, known by a pidfd of the child that leads it: while the leader lives
// its pid (the group's id) cannot be handed to another process.
struct PosixTree final : ProcessTree::State {
  pid_t leader = -1;
  int pidfd = -1;

  ~PosixTree() override {
    if (pidfd >= 0) ::close(pidfd);
  }

  bool LeaderLives() const {
    if (pidfd < 0) return ::kill(leader, 0) == 0 || errno == EPERM;
    pollfd fd{pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
  }

  Result<bool> Contains(std::uint32_t pid) const override {
    if (leader <= 0 || !LeaderLives()) return false;
    const pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (group < 0) return errno == ESRCH ? Result<bool>(false) : Fail("getpgid: " + ErrorText(errno));
    return group == leader;
  }

  Status Kill() override {
    if (leader <= 0 || !LeaderLives()) return {};
    if (::killpg(leader, SIGKILL) == 0 || errno == ESRCH) return {};
    return Fail("kill: " + ErrorText(errno));
  }
};

struct PosixChild final : Process::State {
  using Clock = Process::Clock;

  pid_t pid = -1;
  int pidfd = -1;
  int stdinFd = -1;
  std::string stdinData;
  size_t stdinWritten = 0;
  int stdoutFd = -1;
  int stderrFd = -1;

  ~PosixChild() override {
    CloseFd(pidfd);
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
  }

  // Non-blocking check for the child's end; only ever for our own pid, so no other waiter in
  // the process can take its exit status from us.
  Status TryReap(bool block) {
    while (!reaped) {
      int raw = 0;
      pid_t r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
      if (r == 0) return {};
      if (r < 0) {
        if (errno == EINTR) continue;
        reaped = true;  // never signal a pid we no longer own
        return Fail("wait: " + ErrorText(errno));
      }
      reaped = true;
      if (WIFEXITED(raw)) status = {true, WEXITSTATUS(raw)};
      else status = {false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
    }
    return {};
  }

  void ReadFrom(int& fd, std::string& sink) {
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (keepOutput) sink.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      CloseFd(fd);
    }
  }

  void WriteInput() {
    ssize_t n = ::write(stdinFd, stdinData.data() + stdinWritten, stdinData.size() - stdinWritten);
    if (n > 0) stdinWritten += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) stdinWritten = stdinData.size();  // EPIPE: reader gone
    if (stdinWritten >= stdinData.size()) CloseFd(stdinFd);
  }

  // Runs until the child has ended and its output is closed (true) or until `deadline` passes
  // while the child still runs (false).
  Result<bool> Pump(std::optional<Clock::time_point> deadline) override {
    std::optional<Clock::time_point> graceEnd;
    for (;;) {
      if (auto r = TryReap(false); !r) return std::unexpected(r.error());
      auto now = Clock::now();
      if (reaped) {
        CloseFd(stdinFd);
        CloseFd(pidfd);
        if (!graceEnd) graceEnd = now + OutputGrace;
        if ((stdoutFd < 0 && stderrFd < 0) || now >= *graceEnd) {
          CloseFd(stdoutFd);
          CloseFd(stderrFd);
          return true;
        }
      } else if (deadline && now >= *deadline) {
        return false;
      }

      pollfd fds[4];
      nfds_t count = 0;
      auto watch = [&](int fd, short events) {
        if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
      };
      watch(stdoutFd, POLLIN);
      watch(stderrFd, POLLIN);
      watch(stdinFd, POLLOUT);
      if (!reaped) watch(pidfd, POLLIN);

      if (count == 0 && !deadline) {
        // Nothing left to watch and no time limit: wait for the child itself.
        if (auto r = TryReap(true); !r) return std::unexpected(r.error());
        continue;
      }
      std::optional<Clock::duration> wait;
      if (!reaped && deadline) wait = *deadline - now;
      if (graceEnd) wait = std::min(wait.value_or(Clock::duration::max()), *graceEnd - now);
      if (!reaped && pidfd < 0) wait = std::min<Clock::duration>(wait.value_or(ReapPollSlice), ReapPollSlice);
      int timeoutMs = -1;
      if (wait) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*wait, Clock::duration::zero()));
        timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 60'000));
      }
      int ready = ::poll(fds, count, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail("poll: " + ErrorText(errno));
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == stdoutFd) ReadFrom(stdoutFd, outText);
        else if (fds[i].fd == stderrFd) ReadFrom(stderrFd, errText);
        else if (fds[i].fd == stdinFd) WriteInput();
        // pidfd: the child ended; TryReap at the top of the loop collects it.
      }
    }
  }

  std::int64_t Pid() const override { return pid; }

  std::shared_ptr<ProcessTree::State> Tree() const override {
    auto tree = std::make_shared<PosixTree>();
    if (reaped) return tree;
    tree->leader = pid;
    tree->pidfd = OpenPidfd(pid);
    return tree;
  }

  Status KillAll() override {
    if (reaped) return {};
    // The child leads its own group, so this reaches the programs it started too.
    if (::killpg(pid, SIGKILL) == 0) return {};
    int groupErr = errno;
    if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) return {};
    return Fail("kill: " + ErrorText(groupErr));
  }
};


Result<Process> Process::Start(const ProcessOptions& options) {
  IgnoreSigpipe();
  auto path = LookPath(options.program);
  if (!path) return std::unexpected(path.error());
  if (auto dir = CheckWorkingDir(options.workingDir); !dir) return std::unexpected(dir.error());

  Pipes pipes;
  SpawnSetup setup;
  if (options.stdinText) {
    if (auto p = MakePipe(pipes.in); !p) return std::unexpected(p.error());
    posix_spawn_file_actions_adddup2(&setup.actions, pipes.in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdoutTarget.kind == OutputTarget::Kind::Capture)
    if (auto p = MakePipe(pipes.out); !p) return std::unexpected(p.error());
  if (options.stderrTarget.kind == OutputTarget::Kind::Capture)
    if (auto p = MakePipe(pipes.err); !p) return std::unexpected(p.error());
  if (auto r = RedirectOutput(setup.actions, options.stdoutTarget, STDOUT_FILENO, pipes.out[1]); !r)
    return std::unexpected(r.error());
  if (auto r = RedirectOutput(setup.actions, options.stderrTarget, STDERR_FILENO, pipes.err[1]); !r)
    return std::unexpected(r.error());
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  // Nothing but the three standard streams reaches the child: not every library marks its
  // descriptors close-on-exec (Asio's sockets are not), and a long-lived child such as OpenVPN
  // would otherwise hold the service's listening port and its clients' connections.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // Own process group, so a kill reaches the programs the child starts; a clean signal mask and
  // default SIGPIPE, whatever this process blocks or ignores.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    // The folder may have gone between the check and the start.
    if (auto dir = CheckWorkingDir(options.workingDir); !dir) return std::unexpected(dir.error());
    return Fail("fork/exec " + *path + ": " + ErrorText(rc));
  }

  auto state = std::make_unique<PosixChild>();
  state->pid = pid;
  state->pidfd = OpenPidfd(pid);
  std::swap(state->stdinFd, pipes.in[1]);
  std::swap(state->stdoutFd, pipes.out[0]);
  std::swap(state->stderrFd, pipes.err[0]);
  for (int fd : {state->stdinFd, state->stdoutFd, state->stderrFd})
    if (fd >= 0) SetNonBlocking(fd);
  if (options.stdinText) {
    state->stdinData = *options.stdinText;
    if (state->stdinData.empty()) CloseFd(state->stdinFd);
  }
  return Process(std::move(state));
}

}  // namespace qc::platform
