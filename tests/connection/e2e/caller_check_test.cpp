// Who may command the service, in the development and the production build alike: root; the
// console user (seated through the test's utmp file) only through programs of the install
// folder "C:\Program Files\Quelvar Connect" under the test's drive root, none of them stopped or
// traced; no other account, from anywhere. One account's many connections lock nobody else out.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connection/support/running_service.h"
#include "connection/support/seat_file.h"
#include "connection/support/service_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using namespace qc::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSeatUser = "daemon";    // seated at the console by the test
constexpr const char* kOtherUser = "nobody";   // any other local account
constexpr const char* kInstall = "drives/C/Program Files/Quelvar Connect";

std::string ProductionExecutable() {
  if (const char* dir = std::getenv("QUELVAR_PRODUCTION_RUNTIME"); dir && *dir)
    return std::string(dir) + "/quelvar-connect-service";
  return std::string(QUELVAR_SOURCE_DIR) + "/build-production/runtime/quelvar-connect-service";
}

// Drops this (forked) process to `user`'s account.
bool BecomeUser(const char* user) {
  const passwd* account = ::getpwnam(user);
  return account && ::setgroups(0, nullptr) == 0 && ::setgid(account->pw_gid) == 0 && ::setuid(account->pw_uid) == 0;
}

// Runs `program` as `user` and returns what it printed (the status code), or nullopt when it did
// not end within a few seconds or failed.
std::optional<std::string> RunAs(const char* user, const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    if (!BecomeUser(user)) ::_exit(126);
    char* env[] = {nullptr};
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  pollfd wait{out[0], POLLIN, 0};
  while (::poll(&wait, 1, 10'000) > 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// A child of `user` holding `count` idle connections to `port` until the object goes.
class IdleConnections {
 public:
  IdleConnections(const char* user, uint16_t port, int count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit files{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || !BecomeUser(user)) ::_exit(126);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char byte;
      (void)!::read(release_[0], &byte, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    pollfd wait{ready[0], POLLIN, 0};
    if (::poll(&wait, 1, 60'000) > 0) (void)!::read(ready[0], &opened_, sizeof opened_);
    ::close(ready[0]);
  }
  ~IdleConnections() {
    ::close(release_[1]);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  int opened_ = 0;
};

class Callers : public ::testing::TestWithParam<bool> {  // the production build?
 protected:
  void SetUp() override {
    executable_ = GetParam() ? ProductionExecutable() : ServiceExecutable();
    if (::access(executable_.c_str(), X_OK) != 0)
      GTEST_SKIP() << "no build at " << executable_
                   << " (./test builds it; QUELVAR_PRODUCTION_RUNTIME names another runtime folder)";
    ASSERT_EQ(::geteuid(), 0u) << "the test runs clients under other accounts";
    ASSERT_TRUE(::getpwnam(kSeatUser) && ::getpwnam(kOtherUser)) << "the accounts the test uses";
    fs::permissions(root_.path(), fs::perms(0755));  // the other accounts must reach the copies
    for (const std::string& folder : {std::string(kInstall), std::string(kInstall) + "2", std::string("elsewhere")}) {
      fs::create_directories(root_.path() / folder);
      fs::copy_file(QUELVAR_CALLER_PROBE, root_.path() / folder / "caller_probe");
      fs::permissions(root_.path() / folder / "caller_probe", fs::perms(0755));
    }
    for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) fs::permissions(it->path(), fs::perms(0755));
    }
    ASSERT_TRUE(WriteSeatUsers(root_.str() + "/utmp", {kSeatUser}));
    auto env = ServiceTestEnv(root_.str());
    env["QUELVAR_UTMP_FILE"] = root_.str() + "/utmp";
    service_.emplace(ServiceProcess::Options{.executable = executable_, .env = env, .working_dir = root_.str()});
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->WaitForPort(kServicePort)) << service_->Output() << service_->Log();
  }

  std::string Probe(const std::string& folder) const { return (root_.path() / folder / "caller_probe").string(); }

  // What the service logged: its log file in production, its standard streams otherwise.
  std::string Logged() const {
    std::string logged = service_->Output() + service_->Log();
    std::error_code ec;
    for (fs::directory_iterator it(root_.path() / "drives/C/Users", ec), end; !ec && it != end; it.increment(ec)) {
      fs::path log = it->path() / "AppData/Roaming/Quelvar Connect/service.log";
      if (fs::exists(log)) logged += ReadFile(log.string());
    }
    return logged;
  }

  std::string WaitForLogged(const std::string& part) const {
    std::string logged;
    for (int i = 0; i < 100 && (logged = Logged()).find(part) == std::string::npos; ++i) ::usleep(50'000);
    return logged;
  }

  std::string executable_;
  TempDir root_;
  std::optional<ServiceProcess> service_;
};

TEST_P(Callers, TheConsoleUsersProgramsOfTheInstallFolderAndRootAreServed) {
  const std::string port = std::to_string(kServicePort);
  const std::string installed = Probe(kInstall);
  struct Case {
    const char* user;
    std::string folder;
    std::vector<std::string> args;  // after the port
    std::string status;
  };
  const std::vector<Case> cases = {
      {kSeatUser, kInstall, {"/"}, "200"},
      {kSeatUser, kInstall, {"/socket/ws", "websocket"}, "101"},
      {kSeatUser, "elsewhere", {"/vpn/state"}, "403"},
      {kSeatUser, "elsewhere", {"/socket/ws", "websocket"}, "403"},
      {kSeatUser, std::string(kInstall) + "2", {"/"}, "403"},
      // Programs of the folder holding the socket, one of which cannot speak for itself.
      {kSeatUser, kInstall, {"/", "stopped-holder", installed}, "403"},
      {kSeatUser, kInstall, {"/", "traced-holder", installed}, "403"},
      {kOtherUser, kInstall, {"/"}, "403"},
      {kOtherUser, kInstall, {"/socket/ws", "websocket"}, "403"},
      {kOtherUser, kInstall, {"/", "stopped-holder", installed}, "403"},
  };
  for (const auto& test : cases) {
    std::vector<std::string> args{port};
    args.insert(args.end(), test.args.begin(), test.args.end());
    EXPECT_EQ(RunAs(test.user, Probe(test.folder), args), test.status)
        << test.user << " " << test.folder << " " << test.args.front() << " " << test.args.back();
  }

  auto state = Request("GET", "127.0.0.1", kServicePort, "/vpn/state");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200) << "root, from anywhere";

  const std::string logged = WaitForLogged("account nobody: not the console user");
  const std::string install = fs::canonical(root_.path() / kInstall).string();
  EXPECT_NE(logged.find("/elsewhere/caller_probe, account daemon): outside " + install), std::string::npos) << logged;
  EXPECT_NE(logged.find("/caller_probe, account daemon): stopped or traced"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Refused GET / from an unidentified caller: account nobody: not the console user"),
            std::string::npos)
      << logged;
}

// The other account's idle connections beyond its cap are closed at once, so root and the
// console user still get through, and the log says so once rather than per connection.
TEST_P(Callers, OneAccountsIdleConnectionsLockNobodyOut) {
  IdleConnections idle(kOtherUser, kServicePort, 4200);
  ASSERT_EQ(idle.opened(), 4200) << "the kernel's backlog takes them all";
  auto state = Request("GET", "127.0.0.1", kServicePort, "/vpn/state");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(RunAs(kSeatUser, Probe(kInstall), {std::to_string(kServicePort), "/"}), "200");
  const std::string logged = WaitForLogged("of account nobody: it has 64 open already");
  EXPECT_NE(logged.find("of account nobody: it has 64 open already"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Builds, Callers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Production" : "Development"; });

}  // namespace
