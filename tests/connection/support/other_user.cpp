/*
 * Forks a child that switches to another account before it runs the caller's body, and holds Start
 * back on a pipe until the child reports ready. The returned object owns the child and ends it
 * when destroyed.
 */
#include "connection/support/other_user.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qc::testing {

namespace {
// A static because SignalReady is a plain function pointer and can carry no state; it is set in
// the child alone.
int readyFd = -1;  // the child's end of the readiness pipe
void SignalReady() {
  (void)!::write(readyFd, "r", 1);
  ::close(readyFd);
}
}  // namespace

Result<std::unique_ptr<OtherUserProcess>> OtherUserProcess::Start(const std::function<void(void (*)())>& body) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) return Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::close(pipe[0]);
    readyFd = pipe[1];
    gid_t group = kNobody;
    // The groups go first: after setuid the process would lack the right to change them.
    if (::setgroups(1, &group) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    body(SignalReady);
    ::_exit(0);
  }
  ::close(pipe[1]);
  // Owned from here on, so the failure return below also kills and reaps the child.
  std::unique_ptr<OtherUserProcess> process(new OtherUserProcess(pid));
  pollfd ready{pipe[0], POLLIN, 0};
  char byte;
  // A child that exits early closes the last write end: poll wakes, read returns 0, and the
  // failure shows without the full 10 s.
  bool ok = ::poll(&ready, 1, 10000) == 1 && ::read(pipe[0], &byte, 1) == 1;
  ::close(pipe[0]);
  if (!ok) return Fail("the other user's process did not get ready");
  return process;
}

OtherUserProcess::~OtherUserProcess() {
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qc::testing
