/*
 * Drives a real OpenVPN server by running a shell script once per action and turning its exit
 * status and output into a Status or Result. Make comes first: it sets the folder that each later
 * script call receives and reads the credentials. StartServer then marks the peer as started, and
 * a successful Stop clears that mark, which the destructor and Make consult. The class keeps no
 * pid of the server; later actions find it through the script and that folder.
 */
#include "connection/support/vpn_peer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace qc::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string peerScript() { return std::string(QUELVAR_BINARY_DIR) + "/tests/peer/vpn-peer.sh"; }
std::string peerBridge() { return std::string(QUELVAR_BINARY_DIR) + "/tests/peer/vpnpeer-bridge"; }

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// PATH first, then the system folders a root shell has but a test environment may lack.
std::string findProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // With PATH=/opt/bin, "ip" is tried as /opt/bin/ip, then /usr/local/sbin/ip and so on; the
    // first executable match wins. Empty PATH entries are skipped.
    if (!folder.empty() && isExecutable(folder + "/" + name)) return folder + "/" + name;
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(fmt::format("cannot read {}", path.string()));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether this process may make a network namespace; probed in a child that ends at once.
bool canMakeNetworkNamespace() {
  pid_t child = fork();
  if (child < 0) return false;
  // unshare happens in the child, so this process keeps its own network. _exit avoids running exit
  // handlers or flushing stdio buffers copied from the parent.
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a program with standard output and error captured, for at most `timeout`; a program still
// running then is killed by its pid. Its exit status must be 0.
Result<std::string> runCaptured(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs started by other threads; the copies made by
  // dup2 below lack the flag and stay open in the child.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The bridge and the server outlive the script: they must not hold this process's sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read could never report end of file and the loop would
  // last until the deadline.
  close(pipe_fds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    close(pipe_fds[0]);
    return Fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  }

  auto deadline = Clock::now() + timeout;
  std::string output;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd fd{pipe_fds[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The floor of 1 ms matters: if the deadline passes just after the loop test, the rest could
    // be negative, and poll would then wait without limit. A time-out or an interrupted call goes
    // back to the deadline test.
    if (poll(&fd, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    // End of file comes only once every holder of the write end has closed it, including
    // background processes that kept the script's output.
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);

  int status = 0;
  bool timed_out = false;
  // Running out of time while reading is not yet a failure: a program that has already exited is
  // reaped here at once and judged by its status.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);  // SIGKILL cannot be caught: this returns promptly
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (timed_out) {
    // Messages name argv[1], the script, because argv[0] is bash; callers must pass at least two
    // entries.
    return Fail(fmt::format("{} took longer than {} s: {}", argv[1], timeout.count(), output));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("{} failed ({}): {}", argv[1],
                            WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                              : fmt::format("signal {}", WTERMSIG(status)),
                            output));
  }
  return output;
}

}  // namespace

Status VpnPeer::Available() {
  if (geteuid() != 0) return Fail("the OpenVPN test peer needs root (network namespace, tun device)");
  if (OpenvpnProgram().empty()) return Fail("openvpn is not installed (Debian package openvpn)");
  for (const auto& [program, package] : {std::pair{"openssl", "openssl"}, std::pair{"nsenter", "util-linux"},
                                         std::pair{"ip", "iproute2"}, std::pair{"bash", "bash"}}) {
    if (findProgram(program).empty()) {
      return Fail(fmt::format("{} is not installed (Debian package {})", program, package));
    }
  }
  if (access(peerScript().c_str(), R_OK) != 0) {
    return Fail(fmt::format("{} is missing: reconfigure the build", peerScript()));
  }
  if (!isExecutable(peerBridge())) {
    return Fail(fmt::format("{} is not built (target vpnpeer-bridge)", peerBridge()));
  }
  // Really opening the device tells more than a look at its permissions: the node can exist while
  // the kernel refuses to open it.
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return Fail(fmt::format("/dev/net/tun cannot be opened: {}", std::strerror(errno)));
  close(tun);
  if (!canMakeNetworkNamespace()) return Fail("this process may not create a network namespace");
  return {};
}

std::string VpnPeer::OpenvpnProgram() { return findProgram("openvpn"); }

VpnPeer::~VpnPeer() {
  // A destructor has no way to report a failed stop, so the result is dropped.
  if (started_) (void)Stop();
}

Result<std::string> VpnPeer::run(const std::string& verb, std::vector<std::string> arguments,
                                 int timeout_seconds) const {
  if (dir_.empty()) return Fail("the peer was not made: call Make first");
  // StartServer on port 11950 becomes: bash vpn-peer.sh server <dir> --port 11950 --owner <pid>.
  std::vector<std::string> argv{findProgram("bash"), peerScript(), verb, dir_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCaptured(argv, std::chrono::seconds(timeout_seconds));
}

Status VpnPeer::Make(const std::filesystem::path& dir) {
  if (started_) return Fail("the peer is running: Stop it before making it again");
  // Made absolute so that a later change of the working folder does not break the paths.
  dir_ = std::filesystem::absolute(dir);
  if (auto made = run("make", {}, 60); !made) return Fail(made.error());
  // The script holds the credentials; the files are what openvpn clients read.
  auto good = readFile(GoodCredentialFile());
  auto bad = readFile(BadCredentialFile());
  if (!good || !bad) return Fail("the peer's credential files are missing");
  auto split = [](const std::string& text) {
    // Cuts at the first line feed: "ann\npw" gives "ann" and "pw"; text without one gives an empty
    // password.
    auto line_feed = text.find('\n');
    return std::pair{text.substr(0, line_feed),
                     line_feed == std::string::npos ? std::string() : text.substr(line_feed + 1)};
  };
  std::tie(user_, good_password_) = split(*good);
  // Only the password is kept from the bad file; GoodUser() comes from the good one.
  bad_password_ = split(*bad).second;
  return {};
}

Status VpnPeer::StartServer(const VpnPeerOptions& options) {
  // Both options choose the server's certificate, so only one can apply.
  if (options.bad_cert && options.crit_ext) return Fail("bad_cert and crit_ext exclude each other");
  std::vector<std::string> arguments{"--port", std::to_string(options.port), "--owner", std::to_string(getpid())};
  if (options.tcp) arguments.push_back("--tcp");
  if (options.bad_cert) arguments.push_back("--bad-cert");
  if (options.crit_ext) arguments.push_back("--crit-ext");
  started_ = true;  // from here on the destructor cleans up, even after a partial start
  if (auto started = run("server", arguments, 30); !started) return Fail(started.error());
  return {};
}

Status VpnPeer::KillServer(int signal) {
  // Other signals are refused before the script runs, which is given the names TERM or KILL. The
  // started mark stays set, since the bridge still needs Stop.
  if (signal != SIGTERM && signal != SIGKILL) return Fail("KillServer takes SIGTERM or SIGKILL");
  if (auto killed = run("kill-server", {signal == SIGTERM ? "TERM" : "KILL"}, 20); !killed) {
    return Fail(killed.error());
  }
  return {};
}

Status VpnPeer::Revive() {
  // No options are passed along; the script has only the folder to go by.
  if (auto revived = run("revive", {}, 30); !revived) return Fail(revived.error());
  return {};
}

Status VpnPeer::Stop() {
  // Without Make there is no folder and nothing to stop, so this counts as success.
  if (dir_.empty()) return {};
  // On failure the started mark stays, so Make keeps refusing and the destructor tries once more.
  if (auto stopped = run("stop", {}, 30); !stopped) return Fail(stopped.error());
  started_ = false;
  return {};
}

// Read afresh at each call, so fetch it again after starting the server with other options.
Result<std::string> VpnPeer::ClientProfile() const { return readFile(dir_ / "client.ovpn"); }

std::string VpnPeer::ServerLog() const {
  auto log = readFile(dir_ / "run" / "server.log");
  // An unreadable log yields the error's text instead, so a failure message still says something.
  return log ? *log : log.error().text;
}

}  // namespace qc::testing
