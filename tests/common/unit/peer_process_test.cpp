// The peer of a loopback connection, found through the system; the folder rule the callers'
// check builds on.
#include "common/platform/peer_process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#endif

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/os.h"
#include "support/unmade_cases.h"

namespace qc::platform {
namespace {

namespace os = testing::os;

#ifndef _WIN32
class ConnectingChild;
#endif

// A listener on an ephemeral loopback port.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = os::ListenOnLoopback();
    ASSERT_TRUE(listener_.Valid());
    port_ = listener_.Local().port;
  }

  os::Socket Connect() {
    os::Socket s = os::ConnectToLoopback(port_);
    EXPECT_TRUE(s.Valid());
    return s;
  }

  os::Socket Accept() { return os::Accept(listener_); }

  // The peer of a connection we accepted.
  static Result<PeerProcess> PeerOf(const os::Socket& accepted) {
    return FindPeerProcess(accepted.Local(), accepted.Remote());
  }
#ifndef _WIN32
  // Has a child running as root connect, and checks that the lookup names root.
  void ExpectConnectionAsRoot(ConnectingChild& child);
#endif

  os::Socket listener_;
  uint16_t port_ = 0;
};

// Wine lists loopback connections but names no owning process for them.
constexpr const char* WineHasNoOwners = "Wine's TCP table names no owning process";

TEST_F(Loopback, OwnConnectionResolvesToThisProcess) {
  if (os::UnderWine()) GTEST_SKIP() << WineHasNoOwners;
  os::Socket client(Connect());
  os::Socket accepted(Accept());
  ASSERT_TRUE(accepted.Valid());

  auto peer = PeerOf(accepted);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->pid, os::OwnProcessId());
  EXPECT_EQ(peer->executable, os::OwnExecutable());
  EXPECT_EQ(peer->account, os::OwnAccount());
  EXPECT_EQ(peer->privileged, os::OwnAccountPrivileged());
  EXPECT_TRUE(peer->own_account);
}

#ifndef _WIN32
// A child process that opens and closes connections on command and says on which descriptor.
class ConnectingChild {
 public:
  // `spare_descriptors`: how many more it holds open (of /dev/null) before any connection.
  ConnectingChild(uint16_t port, int spare_descriptors) {
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      for (int i = 0; i < spare_descriptors; ++i) ::open("/dev/null", O_RDONLY);
      // > 0: close that descriptor; 0: open a connection and answer its descriptor; -1: the same,
      // then move the connection to descriptor 0; -2: take kNobody as the effective uid and make
      // this process undumpable, then open a connection.
      int fd;
      while (::read(commands[0], &fd, sizeof fd) == sizeof fd) {
        if (fd > 0) ::close(fd);
        if (fd > 0) continue;
        if (fd == -2 && (::seteuid(kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0)) fd = -3;
        int opened = fd == -3 ? -1 : static_cast<int>(os::ConnectToLoopback(port).Release());
        if (fd == -1 && opened > 0) opened = ::dup2(opened, 0) == 0 && ::close(opened) == 0 ? 0 : -1;
        if (::write(answers[1], &opened, sizeof opened) != sizeof opened) break;
      }
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  static constexpr uid_t kNobody = 65534;

  ~ConnectingChild() {
    ::close(commands_);
    ::close(answers_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The connection's descriptor in the child; -1 when that failed.
  int Connect(bool onto_descriptor_0 = false) { return Command(onto_descriptor_0 ? -1 : 0); }
  // The same, as kNobody and undumpable from now on.
  int ConnectAsNobody() { return Command(-2); }
  void Close(int fd) { (void)!::write(commands_, &fd, sizeof fd); }

 private:
  int Command(int command) {
    int fd = command;
    if (::write(commands_, &fd, sizeof fd) != sizeof fd || ::read(answers_, &fd, sizeof fd) != sizeof fd) return -1;
    return fd;
  }

  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
};

std::string NameOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

void Loopback::ExpectConnectionAsRoot(ConnectingChild& child) {
  ASSERT_GT(child.pid(), 0);
  ASSERT_GT(child.Connect(), 0);
  os::Socket accepted = Accept();
  auto peer = PeerOf(accepted);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->account, NameOf(0));
  EXPECT_TRUE(peer->privileged);
}
#endif

// The holder is another process: the scan must look beyond ourselves, and the answer is that
// process, not the parent that accepted. Two children hold a connection each: the process found
// for one connection is tried first for the next, and must not be taken for its holder. The
// first holds its connection on descriptor 0 only, which the scan must not pass over.
TEST_F(Loopback, ConnectionOfAChildResolvesToTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "the child that holds the connection is made with fork(), which Windows lacks";
#else
  ConnectingChild first(port_, 0), second(port_, 0);
  const bool firstHeld = first.pid() > 0 && first.Connect(/*onto_descriptor_0=*/true) == 0;
  os::Socket acceptedFirst = firstHeld ? Accept() : os::Socket();
  const bool secondHeld = second.pid() > 0 && second.Connect() > 0;
  os::Socket acceptedSecond = secondHeld ? Accept() : os::Socket();

  const bool bothHeld = acceptedFirst.Valid() && acceptedSecond.Valid();
  const std::vector<std::pair<const os::Socket*, pid_t>> lookups = {
      {&acceptedFirst, first.pid()}, {&acceptedSecond, second.pid()}, {&acceptedFirst, first.pid()}};
  std::vector<Result<PeerProcess>> found;
  if (bothHeld) {
    for (const auto& [accepted, holder] : lookups) found.push_back(PeerOf(*accepted));
  }
  ASSERT_TRUE(bothHeld);
  for (size_t i = 0; i < lookups.size(); ++i) {
    ASSERT_TRUE(found[i]) << found[i].error().text;
    EXPECT_EQ(found[i]->pid, static_cast<uint32_t>(lookups[i].second)) << "lookup " << i;
    EXPECT_EQ(found[i]->executable, os::OwnExecutable());
  }
#endif
}

// The account is the process's effective one at the time of the connection: a process already
// looked up is looked up again after it changed its effective uid and made itself undumpable
// (which gives most of its /proc files to root).
TEST_F(Loopback, TheAccountIsThePeersEffectiveOneAsItIsNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the client is made with fork(), which Windows lacks";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's effective uid needs root";
  ConnectingChild child(port_, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectConnectionAsRoot(child));

  ASSERT_GT(child.ConnectAsNobody(), 0);
  os::Socket asNobody = Accept();
  auto after = PeerOf(asNobody);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(after->account, NameOf(ConnectingChild::kNobody));
  EXPECT_FALSE(after->privileged);
  EXPECT_FALSE(after->own_account);
#endif
}

// A process looked up before has ended and its pid went to another, which holds the next
// connection: what was known of the first must not be taken for the second.
TEST_F(Loopback, APidGoneToAnotherProcessIsThatProcesssNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the client is made with fork(), which Windows lacks";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "giving a pid out again needs root";
  pid_t reused = 0;
  std::optional<ConnectingChild> second;
  {
    ConnectingChild first(port_, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectConnectionAsRoot(first));
    reused = first.pid();
  }  // the first child is killed and reaped here
  // The kernel gives out the pid after the last one given; other processes of the machine may
  // take it first.
  for (int attempt = 0; attempt < 20 && !second; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << reused - 1 << std::flush;
    second.emplace(port_, 0);
    if (second->pid() != reused) second.reset();
  }
  if (!second) GTEST_SKIP() << "pid " << reused << " was not given out again";
  ASSERT_GT(second->ConnectAsNobody(), 0);
  os::Socket accepted = Accept();
  auto peer = PeerOf(accepted);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->pid, static_cast<uint32_t>(reused));
  EXPECT_EQ(peer->account, NameOf(ConnectingChild::kNobody));
#endif
}

TEST_F(Loopback, ConnectionsWithoutAHolderAreErrorsThatNameThem) {
  os::Socket client(Connect());
  os::Socket accepted(Accept());
  const TcpEndpoint ours = accepted.Local();
  const TcpEndpoint theirs = accepted.Remote();
  const std::string tuple = "find peer of 127.0.0.1:" + std::to_string(ours.port) + " <- ";

  struct Case {
    std::string name;
    TcpEndpoint local, remote;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no such four-tuple", {"127.0.0.1", ours.port}, {"127.0.0.1", 1},
       tuple + "127.0.0.1:1: no such connection"},
      // The kernel's exact lookup falls back to a listener on the remote port; that is no peer.
      {"a listener's port as the remote end", {"127.0.0.1", 1}, {"127.0.0.1", port_},
       "find peer of 127.0.0.1:1 <- 127.0.0.1:" + std::to_string(port_) + ": no such connection"},
      {"not an address", {"127.0.0.1", ours.port}, {"localhost", theirs.port},
       tuple + "localhost:" + std::to_string(theirs.port) + ": not an IP address pair"},
  };
  for (const auto& test : cases) {
    auto peer = FindPeerProcess(test.local, test.remote);
    ASSERT_FALSE(peer) << test.name << ": found pid " << peer->pid;
    EXPECT_EQ(peer.error().text, test.error) << test.name;
  }

  // The peer closed its end: its socket lingers in the kernel but no process holds it.
  client.Reset();
  auto gone = FindPeerProcess(ours, theirs);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text.starts_with(tuple + "127.0.0.1:" + std::to_string(theirs.port) + ": ")) << gone.error().text;
}

// The account comes from the socket alone; the holders are every process of that account that
// holds it, none when it is parked in a local socket's message, and the reading is bounded.
TEST_F(Loopback, AccountThenEveryHolderOfTheSocket) {
#ifdef _WIN32
  GTEST_SKIP() << "a socket parked in a message is a POSIX matter; Windows names the owning process";
#else
  os::Socket client(Connect());
  os::Socket accepted(Accept());
  auto account = FindPeerAccount(accepted.Local(), accepted.Remote());
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ(account->uid, ::geteuid());
  EXPECT_EQ(account->privileged, ::geteuid() == 0);
  EXPECT_TRUE(account->holders.empty()) << "the account alone reads no process";

  PeerProcess peer = *account;
  ASSERT_TRUE(FindPeerHolders(peer, 1'000'000));
  ASSERT_EQ(peer.holders.size(), 1u);
  EXPECT_EQ(peer.holders[0].pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(peer.holders[0].executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(peer.holders[0].halted);

  PeerProcess bounded = *account;
  EXPECT_EQ(FindPeerHolders(bounded, 1).error().text, "more than 1 descriptors to look through");

  // Handed into a local socket's message and closed here: no process holds it any more.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int fd = static_cast<int>(client.Release());
  ASSERT_TRUE(os::SendDescriptor(pair[0], fd));
  ::close(fd);
  PeerProcess parked = *account;
  EXPECT_EQ(FindPeerHolders(parked, 1'000'000).error().text, "no process of the account holds the connection");
  ::close(pair[0]);
  ::close(pair[1]);
#endif
}

// The console user is named by its profile folder; Windows accounts carry their domain and
// ignore letter case, POSIX accounts are the name itself.
TEST(IsAccountOf, MatchesTheConsoleUsersNameOnly) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  struct Case {
    std::string account, name;
    bool windows, posix;
  };
  const std::vector<Case> cases = {
      {"alice", "alice", true, true},
      {"DESKTOP-1\\Alice", "alice", true, false},
      {"DESKTOP-1\\alice2", "alice", false, false},
      {"alice", "", false, false},
      {"", "", false, false},
      {"bob", "alice", false, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(IsAccountOf(test.account, test.name), windows ? test.windows : test.posix)
        << test.account << " / " << test.name;
  }
}

TEST(IsInsideFolder, OnlyPlainNamesBelowTheFolderPass) {
#ifdef _WIN32
  const std::string s = "\\";  // Windows takes '/' as a separator too, see below
  const std::string folder = "C:\\Program Files\\Quelvar Connect";
  const std::string elsewhere = "C:\\Windows\\System32\\curl.exe";
  const std::string relative = "Program Files\\Quelvar Connect\\app";
  const bool caseCounts = false;
#else
  const std::string s = "/";
  const std::string folder = "/drives/C/Program Files/Quelvar Connect";
  const std::string elsewhere = "/usr/bin/curl";
  const std::string relative = "drives/C/Program Files/Quelvar Connect/app";
  const bool caseCounts = true;
#endif
  struct Case {
    std::string path;
    bool inside;
  };
  std::vector<Case> cases = {
      {folder + s + "Quelvar Connect.exe", true},
      {folder + s + "resources" + s + "bin" + s + "helper", true},
      {folder + s + ".hidden", true},
      {folder + s + "..x", true},
      {folder, false},                                    // the folder itself runs nothing
      {folder + s, false},
      {folder + "2" + s + "app", false},                  // sibling with the folder as prefix
      {folder + " Evil" + s + "app", false},
      {folder + s + ".." + s + "Quelvar Connect2" + s + "app", false},  // climbs out again
      {folder + s + "sub" + s + ".." + s + ".." + s + "x", false},
      {folder + s + "." + s + "app", false},
      {folder + s + s + "app", false},
      {folder.substr(0, folder.size() - 15) + "quelvar connect" + s + "app", !caseCounts},
      {elsewhere, false},
      {relative, false},                                  // not absolute
      {"", false},
  };
#ifdef _WIN32
  // Win32 drops a step's trailing dots and blanks and reads "name:x" as a stream of "name".
  cases.insert(cases.end(), {
                                {folder + "/app", true},
                                {folder + "\\app.", false},
                                {folder + "\\sub.\\app", false},
                                {folder + "\\app ", false},
                                {folder + "\\app:stream", false},
                                {folder + "\\sub \\app", false},
                            });
#endif
  for (const auto& test : cases) EXPECT_EQ(IsInsideFolder(test.path, folder), test.inside) << test.path;
  EXPECT_TRUE(IsInsideFolder(folder + s + "app", folder + s)) << "a closing separator of the folder is the same folder";
  EXPECT_FALSE(IsInsideFolder(folder + s + "app", "")) << "no folder allows nothing";
}

TEST(CanonicalPath, ResolvesLinksAsFarAsTheFolderExists) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("peer-folder-" + std::to_string(os::OwnProcessId()));
  fs::create_directories(root / "real");
#ifdef _WIN32
  // Windows resolves letter case too: the steps that exist take the case they have on disk.
  testing::UnmadeCases unmade;
  const fs::path real = fs::path(CanonicalPath(root.string())) / "real";
  EXPECT_EQ(CanonicalPath((root / "REAL" / "Quelvar Connect").string() + "\\"), (real / "Quelvar Connect").string());
  EXPECT_EQ(CanonicalPath((root / "Real" / "a" / "b").string()), (real / "a" / "b").string());
  if (unmade.Made(os::MakeFolderLink(root / "real", root / "link"), "a link to the folder")) {
    EXPECT_EQ(CanonicalPath((root / "link" / "Quelvar Connect").string() + "\\"), (real / "Quelvar Connect").string());
    fs::remove(root / "link");
  }
  fs::remove_all(root);
  unmade.SkipIfAny();
#else
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(CanonicalPath((root / "link" / "Quelvar Connect").string() + "/"),
            (fs::canonical(root) / "real" / "Quelvar Connect").string());
  fs::remove_all(root);
#endif
}

}  // namespace
}  // namespace qc::platform
