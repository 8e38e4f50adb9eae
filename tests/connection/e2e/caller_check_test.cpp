// The production build serves only programs in the install folder and administrators: a client
// run as an unprivileged account gets 403 on HTTP and on the WebSocket handshake unless its
// program lies in "C:\Program Files\Quelvar Connect" (under the test's drive root).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection/support/running_service.h"
#include "connection/support/service_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string ProductionExecutable() {
  if (const char* dir = std::getenv("QUELVAR_PRODUCTION_RUNTIME"); dir && *dir)
    return std::string(dir) + "/quelvar-connect-service";
  return std::string(QUELVAR_SOURCE_DIR) + "/build-production/runtime/quelvar-connect-service";
}

// Runs `program` as nobody and returns what it printed (the status code), or nullopt when it
// did not end within a few seconds or failed.
std::optional<std::string> RunAsNobody(const std::string& program, std::vector<std::string> args) {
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
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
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

class CallerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(executable_.c_str(), X_OK) != 0)
      GTEST_SKIP() << "no production build at " << executable_
                   << " (./test builds it; QUELVAR_PRODUCTION_RUNTIME names another runtime folder)";
    ASSERT_EQ(::geteuid(), 0u) << "the test runs clients under another account";
    fs::permissions(root_.path(), fs::perms(0755));  // nobody must reach the copies
    for (const char* folder : {"drives/C/Program Files/Quelvar Connect", "drives/C/Program Files/Quelvar Connect2",
                               "elsewhere"}) {
      fs::create_directories(root_.path() / folder);
      fs::copy_file(QUELVAR_CALLER_PROBE, root_.path() / folder / "caller_probe");
      fs::permissions(root_.path() / folder / "caller_probe", fs::perms(0755));
    }
    for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) fs::permissions(it->path(), fs::perms(0755));
    }
    service_.emplace(ServiceProcess::Options{
        .executable = executable_, .env = ServiceTestEnv(root_.str()), .working_dir = root_.str()});
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->WaitForPort(kServicePort)) << service_->Output() << service_->Log();
  }

  std::string Probe(const std::string& folder) const { return (root_.path() / folder / "caller_probe").string(); }

  // The service's log file, whichever user the console-user query named.
  std::string LogContent() const {
    std::error_code ec;
    for (fs::directory_iterator it(root_.path() / "drives/C/Users", ec), end; !ec && it != end; it.increment(ec)) {
      fs::path log = it->path() / "AppData/Roaming/Quelvar Connect/service.log";
      if (fs::exists(log)) return ReadFile(log.string());
    }
    return "";
  }

  const std::string executable_ = ProductionExecutable();
  TempDir root_;
  std::optional<ServiceProcess> service_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(CallerCheck, OnlyTheInstallFoldersProgramsAndAdministratorsAreServed) {
  const std::string port = std::to_string(kServicePort);
  struct Case {
    std::string folder;
    std::string target;
    bool websocket;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"drives/C/Program Files/Quelvar Connect", "/", false, "200"},
      {"drives/C/Program Files/Quelvar Connect", "/socket/ws", true, "101"},
      {"elsewhere", "/", false, "403"},
      {"elsewhere", "/vpn/state", false, "403"},
      {"elsewhere", "/socket/ws", true, "403"},
      {"drives/C/Program Files/Quelvar Connect2", "/", false, "403"},
      {"elsewhere", "/x%0a2024-01-01%2000:00:00%20-*-%20%5BINFO%5D%20-*-%20forged", false, "403"},
  };
  for (const auto& test : cases) {
    std::vector<std::string> args{port, test.target};
    if (test.websocket) args.emplace_back("websocket");
    EXPECT_EQ(RunAsNobody(Probe(test.folder), args), test.status) << test.folder << " " << test.target;
  }

  // The test itself runs as root: an administrator, served from anywhere.
  auto state = Request("GET", "127.0.0.1", kServicePort, "/vpn/state");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200);

  // One entry per refusal; the forged path stays on its line.
  std::string log;
  for (int i = 0; i < 100 && Count(log = LogContent(), "Refused GET ") < 5; ++i) ::usleep(50'000);
  EXPECT_EQ(Count(log, "Refused GET "), 5u) << log;
  const std::string outside = "/caller_probe, account nobody): outside " +
                              fs::canonical(root_.path() / "drives/C/Program Files/Quelvar Connect").string() + "\n";
  EXPECT_NE(log.find("Refused GET /socket/ws from process "), std::string::npos) << log;
  EXPECT_NE(log.find("Refused GET /x\\x0a2024-01-01 00:00:00 -*- [INFO] -*- forged from process "), std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "[INFO] -*- forged"), 1u) << log;
  EXPECT_EQ(Count(log, outside), 5u) << log;
}

}  // namespace
