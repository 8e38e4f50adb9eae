// The OpenVPN test peer on its own, without the service: the machine's openvpn connects to it
// with the peer's profile, and its management interface shows what the service will rely on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/support/vpn_peer.h"
#include "support/temp_dir.h"

// These tests run the machine's openvpn as a child process against a peer server and judge it by
// its management lines, its output file, and the processes and port the peer leaves behind. The
// fixture prepares the peer in a temporary folder, StartServer writes the profile there, and
// StartClient hands that profile to openvpn, so the calls must come in that order. Waiting on the
// management connection consumes lines: a later wait sees only what follows the last match, while
// the kept history serves the checks on order and absence. The two last tests use no client and
// follow the peer's recorded pids instead.
extern char** environ;

namespace qc::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Not the port the service's own end-to-end tests give the peer, nor the service's 7505.
constexpr int kPeerPort = 11950;

// A file that cannot be opened reads as an empty string; isGone and recordedPid both rely on that.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The address leaves the port at 0, so bind lets the kernel pick a free one and getsockname reads
// it back. The socket is closed before returning so that openvpn can bind the number itself.
// Returns 0 when either call fails.
int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// An openvpn client started by this test, output in a file, ended by its pid.
class OpenvpnClient {
 public:
  // The file actions run in the child in the order they are added: descriptor 2 can copy 1 only
  // after 1 points at the log, and closing from 3 upwards keeps the test's own sockets and files
  // out of openvpn.
  OpenvpnClient(const std::filesystem::path& log, std::vector<std::string> arguments) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    arguments.insert(arguments.begin(), VpnPeer::OpenvpnProgram());
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, so the program name has to be inserted
    // before this loop and the vector must stay unchanged until the spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and leaves the pid unspecified on failure; 0 makes
    // started() false and Stop() a no-op.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OpenvpnClient() { Stop(); }
  OpenvpnClient(const OpenvpnClient&) = delete;
  OpenvpnClient& operator=(const OpenvpnClient&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads the file afresh on each call, so it also works while the client is still writing.
  std::string Output() const { return readAll(log_); }

  // True once the client has ended by itself within `limit`.
  bool WaitForExit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which
      // also reaps it. Clearing pid_ then keeps a later Stop() from signalling a number the system
      // may have given to another process.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    // Reached when there is no child to wait for: it never started or was reaped earlier.
    return true;
  }

  // Asks with SIGTERM first and allows 5 s for an orderly end, then kills and reaps without a time
  // limit. Can be called repeatedly, since every way out leaves pid_ at 0.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (WaitForExit(5s)) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = 0;
};

// The management dialogue: commands out, CR LF terminated lines in, all of it kept for messages.
class ManagementConnection {
 public:
  ~ManagementConnection() {
    if (fd_ >= 0) close(fd_);
  }

  // Retries every 50 ms because a freshly spawned openvpn needs a moment before it listens. Each
  // try takes a new socket, as one whose connect failed is not portably reusable, and fd_ goes
  // back to -1 so the destructor does not close it twice.
  bool Connect(int port, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The result of the send is dropped: a lost connection shows up in the next WaitFor.
  // MSG_NOSIGNAL keeps a client that has already ended from killing the test process with SIGPIPE.
  void Send(const std::string& command) {
    std::string line = command + "\n";
    transcript_ += "> " + line;
    (void)send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

  // The first line from now on that matches `pattern`, or nothing when time runs out or the
  // connection ends first.
  std::optional<std::string> WaitFor(const std::regex& pattern, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      // Buffered lines are searched before the time or the socket is looked at, so a line that
      // already arrived still matches after the deadline or a close. With "A\r\nB\r\nC" buffered
      // and a pattern for A, the call returns A and leaves B and the unfinished C for the next
      // one.
      for (auto end = buffer_.find("\r\n"); end != std::string::npos; end = buffer_.find("\r\n")) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        lines_.push_back(line);
        if (std::regex_search(line, pattern)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time is computed
      // anew and ends the wait once it is used up.
      if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      // The other end closed or the read failed. The next round finds no new complete line and
      // returns nothing because fd_ is -1.
      if (got <= 0) {
        close(fd_);
        fd_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(got));
      transcript_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Every line received so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& transcript() const { return transcript_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string transcript_;
  // Filled by WaitFor up to and including the line it returned; lines still waiting in buffer_ are
  // not here yet.
  std::vector<std::string> lines_;
};

// Returns lines.size() when nothing matches. A check that one index is less than another therefore
// fails if the first line is missing, and an index equal to the size proves absence.
size_t indexOf(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], pattern)) return i;
  }
  return lines.size();
}

// The dots of the tunnel net are escaped to match literally: a net written 10.8.0 becomes
// 10\.8\.0, and the \.\d+ after it takes the host part. The line must also name the loopback
// server address and kPeerPort.
std::regex connectedLine() {
  return std::regex(fmt::format(R"(^>STATE:\d+,CONNECTED,SUCCESS,{}\.\d+,127\.0\.0\.1,{},)",
                                std::regex_replace(VpnPeer::TunnelNet(), std::regex(R"(\.)"), R"(\.)"), kPeerPort));
}

class VpnPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = VpnPeer::Available(); !available) GTEST_SKIP() << available.error().text;
    auto made = peer_.Make(dir_.path() / "peer");
    ASSERT_TRUE(made) << made.error().text;
  }

  // A failed ASSERT in here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well. The port in `options` is overwritten.
  void StartServer(VpnPeerOptions options) {
    options.port = kPeerPort;
    auto started = peer_.StartServer(options);
    ASSERT_TRUE(started) << started.error().text;
    auto profile = peer_.ClientProfile();
    ASSERT_TRUE(profile) << profile.error().text;
    // The temporary stream is destroyed at the end of the statement, so the profile is flushed and
    // closed before openvpn reads it.
    std::ofstream(dir_.path() / "client.ovpn") << *profile;
  }

  // Launches the machine's openvpn held at start, then releases it with state notifications on,
  // so that no state is missed.
  void StartClient(const std::filesystem::path& credentials) {
    int management_port = freeTcpPort();
    ASSERT_NE(management_port, 0);
    client_.emplace(dir_.path() / "client.log",
                    std::vector<std::string>{"--config", (dir_.path() / "client.ovpn").string(), "--auth-user-pass",
                                             credentials.string(), "--verb", "3", "--management", "127.0.0.1",
                                             std::to_string(management_port), "--management-hold"});
    ASSERT_TRUE(client_->started());
    ASSERT_TRUE(management_.Connect(management_port, 10s)) << client_->Output();
    management_.Send("state on");
    management_.Send("hold release");
    ASSERT_TRUE(management_.WaitFor(std::regex("^SUCCESS: hold release succeeded"), 5s))
        << management_.transcript();
  }

  // Streamed after assertions, so it is built only when one fails.
  std::string Diagnostics() {
    return fmt::format("--- management\n{}\n--- client\n{}\n--- server\n{}", management_.transcript(),
                       client_ ? client_->Output() : "", peer_.ServerLog());
  }

  // Members are destroyed in reverse order: the management connection closes, the client is
  // stopped, then the peer goes, and the folder holding their files goes last.
  TempDir dir_;
  VpnPeer peer_;
  std::optional<OpenvpnClient> client_;
  ManagementConnection management_;
};

struct ConnectCase {
  const char* name;
  bool tcp;
  const char* first_state;  // what the client reports before the tunnel is up
};

class VpnPeerConnectTest : public VpnPeerTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(VpnPeerConnectTest, GoodPasswordReportsEveryStateUpToConnected) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.tcp = GetParam().tcp}));
  ASSERT_NO_FATAL_FAILURE(StartClient(peer_.GoodCredentialFile()));

  auto connected = management_.WaitFor(connectedLine(), 20s);
  ASSERT_TRUE(connected) << Diagnostics();
  const auto& lines = management_.lines();
  // Compares first occurrences in the kept history, which by now reaches exactly to the CONNECTED
  // line.
  EXPECT_LT(indexOf(lines, std::regex(fmt::format("^>STATE:\\d+,{},", GetParam().first_state))),
            indexOf(lines, connectedLine()))
      << Diagnostics();
  EXPECT_LT(indexOf(lines, std::regex("^>STATE:\\d+,AUTH,")), indexOf(lines, connectedLine())) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Protocols, VpnPeerConnectTest,
                         ::testing::Values(ConnectCase{"udp", false, "WAIT"}, ConnectCase{"tcp", true, "TCP_CONNECT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnPeerTest, BadPasswordEndsTheClientWithAuthFailed) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  ASSERT_NO_FATAL_FAILURE(StartClient(peer_.BadCredentialFile()));

  // The waits have to follow the order on the wire, because each discards the lines before its
  // match for later waits.
  EXPECT_TRUE(management_.WaitFor(std::regex("^>PASSWORD:Verification Failed: 'Auth'"), 15s)) << Diagnostics();
  EXPECT_TRUE(management_.WaitFor(std::regex("^>STATE:\\d+,EXITING,auth-failure,"), 5s)) << Diagnostics();
  ASSERT_TRUE(client_->WaitForExit(10s)) << Diagnostics();
  EXPECT_NE(client_->Output().find("AUTH: Received control message: AUTH_FAILED"), std::string::npos)
      << Diagnostics();
  // An index equal to the size means that no CONNECTED line was among those taken so far.
  EXPECT_EQ(indexOf(management_.lines(), std::regex(",CONNECTED,")), management_.lines().size()) << Diagnostics();
}

struct CertificateCase {
  const char* name;
  VpnPeerOptions options;
  const char* verify_error;  // the start of the client's line
};

class VpnPeerCertificateTest : public VpnPeerTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(VpnPeerCertificateTest, ClientRefusesTheServerCertificate) {
  ASSERT_NO_FATAL_FAILURE(StartServer(GetParam().options));
  ASSERT_NO_FATAL_FAILURE(StartClient(peer_.GoodCredentialFile()));

  std::string line;
  // The verification error is looked for in the client's output file, which is read again in full
  // every 100 ms until the line shows up or 15 s have passed.
  for (auto deadline = Clock::now() + 15s; line.empty() && Clock::now() < deadline;) {
    std::istringstream output(client_->Output());
    for (std::string candidate; std::getline(output, candidate);) {
      if (candidate.find("VERIFY ERROR:") != std::string::npos) line = candidate;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(line.empty()) << Diagnostics();
  EXPECT_NE(line.find(GetParam().verify_error), std::string::npos) << line;
  // Covers more than the last second: nothing has read the management connection since the hold
  // release reply, so every line of the attempt is searched here.
  EXPECT_FALSE(management_.WaitFor(std::regex(",CONNECTED,"), 1s)) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, VpnPeerCertificateTest,
    ::testing::Values(
        CertificateCase{"other_ca", {.bad_cert = true},
                        "VERIFY ERROR: depth=0, error=unable to get local issuer certificate"},
        // The error text of this one has no word "certificate" in the VERIFY ERROR line itself.
        CertificateCase{"critical_extension", {.crit_ext = true}, "VERIFY ERROR: depth=0, error=unhandled critical extension"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutageCase {
  const char* name;
  bool tcp;
  int signal;
};

class VpnPeerOutageTest : public VpnPeerTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(VpnPeerOutageTest, ClientReconnectsOnceTheServerIsRevived) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.tcp = GetParam().tcp}));
  ASSERT_NO_FATAL_FAILURE(StartClient(peer_.GoodCredentialFile()));
  ASSERT_TRUE(management_.WaitFor(connectedLine(), 20s)) << Diagnostics();

  auto killed = peer_.KillServer(GetParam().signal);
  ASSERT_TRUE(killed) << killed.error().text;
  // UDP notices only when pings stop (keepalive 2 6); TCP at once.
  ASSERT_TRUE(management_.WaitFor(std::regex("^>STATE:\\d+,RECONNECTING,"), 15s)) << Diagnostics();

  auto revived = peer_.Revive();
  ASSERT_TRUE(revived) << revived.error().text;
  // --management-hold holds every restart too, not only the first start.
  ASSERT_TRUE(management_.WaitFor(std::regex("^>HOLD:Waiting for hold release"), 5s)) << Diagnostics();
  management_.Send("hold release");
  // The first CONNECTED line was consumed above, so this can only match a new one.
  EXPECT_TRUE(management_.WaitFor(connectedLine(), 30s)) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Signals, VpnPeerOutageTest,
                         ::testing::Values(OutageCase{"udp_term", false, SIGTERM}, OutageCase{"tcp_kill", true, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process name in the stat line may itself contain parentheses, so the state letter is found
// from the last one: in "812 (a) b) Z 1", two characters past the last ")" is Z. A zombie counts
// as gone, as does a pid without a stat file.
bool isGone(int pid) {
  std::string stat = readAll(fmt::format("/proc/{}/stat", pid));
  return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

bool waitGone(int pid, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; !isGone(pid); std::this_thread::sleep_for(100ms)) {
    if (Clock::now() >= deadline) return false;
  }
  return true;
}

// Tells only whether something accepts TCP on loopback. A UDP server would not show, which is why
// the tests using it start the peer with tcp.
bool tcpPortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

// A missing file or one without a leading number gives 0, so callers check for a positive pid
// before using it.
int recordedPid(const VpnPeer& peer, const char* name) {
  return std::atoi(readAll(peer.dir() / "run" / name).c_str());
}

TEST_F(VpnPeerTest, StopEndsServerAndBridgeAndFreesThePort) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.tcp = true}));
  // The pids are read while the peer runs, so that its processes can still be looked up after
  // Stop().
  int server = recordedPid(peer_, "server.pid");
  int bridge = recordedPid(peer_, "bridge.pid");
  ASSERT_GT(server, 0);
  ASSERT_GT(bridge, 0);
  // The server lives in the bridge's namespace, not in ours.
  auto namespace_of = [](int pid) {
    // The link's target names the namespace by type and inode number, so equal strings mean the
    // same network namespace.
    return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid)).string();
  };
  EXPECT_EQ(namespace_of(server), namespace_of(bridge));
  EXPECT_NE(namespace_of(server), namespace_of(getpid()));
  EXPECT_TRUE(tcpPortAnswers(kPeerPort));

  auto stopped = peer_.Stop();
  ASSERT_TRUE(stopped) << stopped.error().text;
  // Checked without waiting: Stop() has to return only after both processes have ended.
  EXPECT_TRUE(isGone(server));
  EXPECT_TRUE(isGone(bridge));
  EXPECT_FALSE(tcpPortAnswers(kPeerPort));
}

// A test process that dies without stopping its peer must not leave the port taken for the next.
TEST_F(VpnPeerTest, PeerEndsWithTheProcessThatStartedIt) {
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  // The child calls the peer directly, so it sets the port itself. _exit skips destructors, so no
  // clean-up in the child stops the peer; the exit status carries only whether the start
  // succeeded.
  if (owner == 0) _exit(peer_.StartServer({.tcp = true, .port = kPeerPort}) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer_.ServerLog();
  int server = recordedPid(peer_, "server.pid");
  int bridge = recordedPid(peer_, "bridge.pid");
  ASSERT_GT(server, 0);
  ASSERT_GT(bridge, 0);

  // Nobody stops the peer here, so its end comes some time after the owner's and is polled for,
  // unlike after Stop().
  EXPECT_TRUE(waitGone(bridge, 10s));
  EXPECT_TRUE(waitGone(server, 10s));
  EXPECT_FALSE(tcpPortAnswers(kPeerPort));
}

}  // namespace
}  // namespace qc::testing
