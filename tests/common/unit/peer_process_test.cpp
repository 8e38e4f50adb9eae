// The peer of a loopback connection, found through the system; the folder rule the callers'
// check builds on.
#include "common/platform/peer_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qc::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

TcpEndpoint LocalOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

TcpEndpoint RemoteOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

// A listener on an ephemeral loopback port.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
    port_ = LocalOf(listener_.get()).port;
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  int Accept() { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); }

  Fd listener_;
  uint16_t port_ = 0;
};

std::string OwnExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST_F(Loopback, OwnConnectionResolvesToThisProcess) {
  Fd client(Connect());
  Fd accepted(Accept());
  ASSERT_GE(accepted.get(), 0);

  auto peer = FindPeerProcess(LocalOf(accepted.get()), RemoteOf(accepted.get()));
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(peer->executable, OwnExecutable());
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(peer->account, me->pw_name);
  EXPECT_EQ(peer->privileged, ::geteuid() == 0);
}

// The holder is another process: the scan must look beyond ourselves, and the answer is that
// process, not the parent that accepted.
TEST_F(Loopback, ConnectionOfAChildResolvesToTheChild) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const int fd = Connect();
    (void)!::write(ready[1], "x", 1);
    ::pause();  // holds the connection until killed
    ::_exit(fd < 0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Fd accepted(Accept());

  auto peer = FindPeerProcess(LocalOf(accepted.get()), RemoteOf(accepted.get()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->pid, static_cast<uint32_t>(child));
  EXPECT_EQ(peer->executable, OwnExecutable());
}

TEST_F(Loopback, ConnectionsWithoutAHolderAreErrorsThatNameThem) {
  Fd client(Connect());
  Fd accepted(Accept());
  const TcpEndpoint ours = LocalOf(accepted.get());
  const TcpEndpoint theirs = RemoteOf(accepted.get());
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
  client.reset();
  auto gone = FindPeerProcess(ours, theirs);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text.starts_with(tuple + "127.0.0.1:" + std::to_string(theirs.port) + ": ")) << gone.error().text;
}

TEST(IsInsideFolder, OnlyPlainNamesBelowTheFolderPass) {
  const std::string folder = "/drives/C/Program Files/Quelvar Connect";
  struct Case {
    std::string path;
    bool inside;
  };
  for (const auto& test : std::vector<Case>{
           {folder + "/Quelvar Connect.exe", true},
           {folder + "/resources/bin/helper", true},
           {folder + "/.hidden", true},
           {folder + "/..x", true},
           {folder, false},                                 // the folder itself runs nothing
           {folder + "/", false},
           {folder + "2/app", false},                       // sibling with the folder as prefix
           {folder + " Evil/app", false},
           {folder + "/../Quelvar Connect2/app", false},    // climbs out again
           {folder + "/sub/../../x", false},
           {folder + "/./app", false},
           {folder + "//app", false},
           {"/drives/C/Program Files/quelvar connect/app", false},  // letter case counts here
           {"/usr/bin/curl", false},
           {"drives/C/Program Files/Quelvar Connect/app", false},   // not absolute
           {"", false},
       }) {
    EXPECT_EQ(IsInsideFolder(test.path, folder), test.inside) << test.path;
  }
  EXPECT_TRUE(IsInsideFolder(folder + "/app", folder + "/")) << "a closing separator of the folder is the same folder";
  EXPECT_FALSE(IsInsideFolder(folder + "/app", "")) << "no folder allows nothing";
}

TEST(CanonicalPath, ResolvesLinksAsFarAsTheFolderExists) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("peer-folder-" + std::to_string(::getpid()));
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(CanonicalPath((root / "link" / "Quelvar Connect").string() + "/"),
            (fs::canonical(root) / "real" / "Quelvar Connect").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace qc::platform
