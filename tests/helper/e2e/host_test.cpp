// The helper service's host against its real executable on its real port.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fmt/format.h>

#include "connection/support/notify_socket.h"
#include "helper/support/installed_services.h"
#include "support/http_client.h"
#include "support/standard_headers.h"

using namespace qc::testing;

namespace {

// Each test starts its own helper on the one fixed port, so two of these tests can't run at the
// same time on one machine.
class HelperHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.StartHelper()) << machine_.helper().Log(); }
  qc::Result<HttpResult> Call(std::string_view method, std::string_view target,
                              std::vector<qc::http::Header> headers = {}) {
    return Request(method, "127.0.0.1", kHelperPort, target, headers);
  }
  InstalledServices machine_;
};

}  // namespace

TEST_F(HelperHost, WelcomeAnswersTheExactEnvelopeWithAllHeaders) {
  auto r = Call("GET", "/", {{"Host", "localhost:49205"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"j({"status":true,"message":{"code":"100000","description":"Welcome to Helper Service(4.0.0)"},"results":null})j");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  ExpectHeaders(*r, kCors);
  ExpectHeaders(*r, kSecurity);
  EXPECT_TRUE(machine_.helper().WaitForLog("[INFO] -*- 100000 -*- Welcome to Helper Service(4.0.0)\n"));
  // The start entries, in order.
  std::string log = machine_.helper().Log();
  // Each search starts at the previous hit, so an entry that was logged too early isn't found and
  // the test fails.
  size_t at = 0;
  for (std::string entry : {"Running on development mode\n", "Update URL: ", "Running in terminal.\n", "OS:linux\n",
                            "Arch:amd64\n"}) {
    size_t found = log.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << "\n" << log;
    at = found;
  }
}

TEST_F(HelperHost, OptionsWrongMethodAndForeignHost) {
  struct Case {
    std::string method, target;
    std::vector<qc::http::Header> headers;
    int status;
  };
  // A wrong method gives 404, not 405. The Origin case uses a method and path that would otherwise
  // run, so the header alone causes its 403. Cross-origin headers come with every answer, refusals
  // included, while the security headers are missing from the 204 answers.
  for (const Case& c : std::vector<Case>{
           {"OPTIONS", "/update-app", {}, 204},
           {"OPTIONS", "/restart-service", {}, 204},
           {"POST", "/kill-service", {}, 404},
           {"GET", "/update-app", {}, 404},
           {"GET", "/", {{"Host", "evil.example:49205"}}, 403},
           {"GET", "/kill-service", {{"Origin", "http://evil.example"}}, 403},
       }) {
    auto r = Call(c.method, c.target, c.headers);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    ExpectHeaders(*r, kCors);
    if (c.status == 204) ExpectNoHeaders(*r, kSecurity);
    else ExpectHeaders(*r, kSecurity);
  }
  // Refused requests ran nothing.
  for (const auto& line : machine_.Journal()) EXPECT_FALSE(line.ends_with("quelvar-connect-service")) << line;
}

TEST_F(HelperHost, SecondCopyExitsOneWithOnlyThePortEntry) {
  // Gets the same environment as the fixture's helper, which already holds the port.
  ServiceProcess second({.executable = HelperExecutable(), .env = machine_.env()});
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.WaitExit(), 1);
  // Built from the running helper's process id and its resolved executable path, so the message
  // must name the actual holder of the port. The account part expects the tests to run as root.
  const std::string holder = fmt::format("process {} ({}, account root)", machine_.helper().pid(),
                                         std::filesystem::canonical(HelperExecutable()).string());
  EXPECT_NE(second.Log().find("[ERROR] -*- 99004 -*- Port 49205 is already in use by " + holder + "\n\n"),
            std::string::npos)
      << second.Log();
  EXPECT_EQ(second.Log().find("Check port in use"), std::string::npos);
}

TEST(HelperCommandLine, VerbsAndOptions) {
  InstalledServices machine;
  // Supplies the environment only; no helper is started, since each command line here ends by
  // itself.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_log;
  };
  // A failed -service action still exits with 0 and reports the failure only in the log, whereas
  // an unknown flag exits with 2.
  for (const Case& c : std::vector<Case>{
           {{"-service", "bogus"}, 0,
            "[ERROR] -*- %code% -*- Failed to bogus quelvar-helper-service: Unknown action bogus\n"},
           {{"-service", "uninstall"}, 0,
            "Failed to uninstall quelvar-helper-service: service quelvar-helper-service is not installed\n"},
           {{"-h"}, 0, "-service string\n    \tControl the helper service.\n"},
           {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
       }) {
    ServiceProcess p({.executable = HelperExecutable(), .args = c.args, .env = machine.env()});
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(p.WaitExit(), c.exit_code) << c.args[0];
    EXPECT_NE(p.Log().find(c.in_log), std::string::npos) << p.Log();
    EXPECT_NE(p.Log().find("Update URL: "), std::string::npos);
  }
}

TEST(HelperUnderServiceManager, ReportsReadyAndStopping) {
  InstalledServices machine;
  // The socket has to exist before the process starts, because the first message is sent during
  // startup.
  NotifySocket notify(machine.root() + "/notify");
  ASSERT_TRUE(notify.ok());
  auto env = machine.env();
  env["NOTIFY_SOCKET"] = notify.path();
  ServiceProcess p({.executable = HelperExecutable(), .env = env});
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(notify.Receive(), "READY=1");
  EXPECT_TRUE(p.WaitForPort(kHelperPort));
  EXPECT_NE(p.Log().find("Running under service manager."), std::string::npos);
  // The order matters: the stopping message is read first, then the exit code, which must be 0 and
  // not death by the signal.
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_EQ(p.WaitExit(), 0);
}
