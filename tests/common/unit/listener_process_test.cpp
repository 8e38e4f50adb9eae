// Who holds the listener of a port: the program, pid and account of each process holding it,
// whatever /proc's folder owner claims, and a socket no process holds.
#include "common/platform/listener_process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <map>
#endif

#include <string>

#include "support/os.h"

namespace qc::platform {
namespace {

namespace os = testing::os;

TcpEndpoint OnLoopback(uint16_t port) { return {"127.0.0.1", port}; }

TEST(Listeners, OwnListenerIsThisProcessAndAClosedOneIsNobodys) {
  if (os::UnderWine()) GTEST_SKIP() << "Wine's TCP table names no owning process";
  os::Socket listener = os::ListenOnLoopback();
  ASSERT_TRUE(listener.Valid());
  const uint16_t port = listener.Local().port;

  auto found = FindListeners(OnLoopback(port));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  const ListenerProcess& own = found->front();
  EXPECT_EQ(own.pid, os::OwnProcessId());
  EXPECT_EQ(own.executable, os::OwnExecutable());
  EXPECT_EQ(own.account, os::OwnAccount());
  EXPECT_EQ(ListenerText(own), "process " + std::to_string(own.pid) + " (" + own.executable + ", account " +
                                   own.account + ")");

  // A connection to the port's other address family reaches nothing of ours.
  auto other_family = FindListeners({"::1", port});
  ASSERT_TRUE(other_family) << other_family.error().text;
  EXPECT_TRUE(other_family->empty());

  listener.Reset();
  auto gone = FindListeners(OnLoopback(port));
  ASSERT_TRUE(gone) << gone.error().text;
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(ListenersText(OnLoopback(port)), "");
}

TEST(Listeners, NotAnAddressFails) {
  auto found = FindListeners({"localhost", 80});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "find listener of localhost:80: not an IP address");
}

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

// A forked child that runs `body` (given the write end of a pipe to report through) and then
// waits until the test ends it.
class Child {
 public:
  explicit Child(const std::function<void(int report)>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      body(pipe[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(pipe[1]);
    report_ = pipe[0];
  }
  ~Child() {
    if (report_ >= 0) ::close(report_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // What the child reported; 0 when it reported nothing within a few seconds.
  uint32_t Report() {
    pollfd wait{report_, POLLIN, 0};
    uint32_t value = 0;
    if (::poll(&wait, 1, 5000) != 1 || ::read(report_, &value, sizeof value) != sizeof value) return 0;
    return value;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

void Send(int report, uint32_t value) { (void)!::write(report, &value, sizeof value); }

void BecomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(126);
  }
}

// Listens on an ephemeral loopback port and reports it; 0 when that failed.
void ListenAndReport(int report) {
  os::Socket listener = os::ListenOnLoopback();
  Send(report, listener.Valid() ? listener.Local().port : 0);
  (void)listener.Release();  // held until the child ends
}

std::string NameOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

// A port taken by another account is named with that account, also when the process hides its
// /proc files behind root's (undumpable, only its effective uid changed) or keeps root as its
// real uid.
TEST(Listeners, AnotherAccountsListenerIsNamedWithItsAccount) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"nobody", BecomeNobody},
      {"undumpable, effective uid nobody", [] {
         if (::seteuid(kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(126);
       }},
  };
  for (const auto& [name, become] : cases) {
    Child child([&](int report) {
      become();
      ListenAndReport(report);
    });
    ASSERT_GT(child.pid(), 0) << name;
    const uint32_t port = child.Report();
    ASSERT_NE(port, 0u) << name;

    auto found = FindListeners(OnLoopback(static_cast<uint16_t>(port)));
    ASSERT_TRUE(found) << name << ": " << found.error().text;
    ASSERT_EQ(found->size(), 1u) << name;
    const ListenerProcess& holder = found->front();
    EXPECT_EQ(holder.pid, static_cast<uint32_t>(child.pid())) << name;
    EXPECT_EQ(holder.executable, os::OwnExecutable()) << name;
    EXPECT_EQ(holder.account, NameOf(kNobody)) << name;
    EXPECT_FALSE(holder.system_account) << name;
    EXPECT_EQ(ListenersText(OnLoopback(static_cast<uint16_t>(port))), ListenerText(holder)) << name;
  }
}

// Every process that holds the socket is named: a root process's listener that a child of
// another account inherited is not root's alone.
TEST(Listeners, EveryHolderIsNamed) {
  os::Socket listener = os::ListenOnLoopback();
  ASSERT_TRUE(listener.Valid());
  const uint16_t port = listener.Local().port;
  const int fd = static_cast<int>(listener.Handle());
  Child child([&](int report) {
    BecomeNobody();
    Send(report, ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0);  // the listener survives in the child
  });
  ASSERT_EQ(child.Report(), 1u);

  auto found = FindListeners(OnLoopback(port));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  std::map<uint32_t, ListenerProcess> by_pid;
  for (const auto& holder : *found) by_pid[holder.pid] = holder;
  ASSERT_TRUE(by_pid.count(os::OwnProcessId()));
  ASSERT_TRUE(by_pid.count(static_cast<uint32_t>(child.pid())));
  EXPECT_EQ(by_pid[os::OwnProcessId()].system_account, ::geteuid() == 0);
  EXPECT_EQ(by_pid[static_cast<uint32_t>(child.pid())].account, NameOf(kNobody));
  EXPECT_FALSE(by_pid[static_cast<uint32_t>(child.pid())].system_account);
}

// A listener parked in a message between processes still takes connections; it is named by the
// account that owns it.
TEST(Listeners, ASocketNoProcessHoldsIsNamedByItsOwner) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child child([&](int report) {
    BecomeNobody();
    os::Socket listener = os::ListenOnLoopback();
    const bool sent = listener.Valid() && os::SendDescriptor(pair[0], static_cast<int>(listener.Handle()));
    const uint32_t port = sent ? listener.Local().port : 0;
    listener.Reset();
    ::close(pair[0]);
    Send(report, port);
  });
  ::close(pair[0]);
  const uint32_t port = child.Report();
  ASSERT_NE(port, 0u);

  auto found = FindListeners(OnLoopback(static_cast<uint16_t>(port)));
  ::close(pair[1]);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().pid, 0u);
  EXPECT_EQ(found->front().account, NameOf(kNobody));
  EXPECT_FALSE(found->front().system_account);
  EXPECT_EQ(ListenerText(found->front()), "a socket of account " + NameOf(kNobody) + " that no process holds");
}
#endif

}  // namespace
}  // namespace qc::platform
