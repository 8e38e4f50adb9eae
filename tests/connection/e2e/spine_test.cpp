// The connection service's host against its real executable on its real port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "connection/support/notify_socket.h"
#include "connection/support/running_service.h"
#include "support/http_client.h"
#include "support/standard_headers.h"
#include "support/test_paths.h"

using namespace qc::testing;

namespace {

// Googletest builds a new fixture for each TEST_F, so every such test starts its own service
// process, and all of them use the one port kServicePort. Two of these tests running at once would
// therefore compete for it. The fatal assertion in SetUp keeps a test body from running against a
// service that did not come up, and prints that service's log instead.
class Spine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.process().Log(); }
  qc::Result<HttpResult> Get(std::string_view target, std::vector<qc::http::Header> headers = {}) {
    return Request("GET", "127.0.0.1", kServicePort, target, headers);
  }
  RunningService service_;
};

}  // namespace

TEST_F(Spine, WelcomeAnswersTheExactEnvelopeWithAllHeaders) {
  auto r = Get("/");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // The body is compared as text, not as parsed JSON, so key order and spacing count too. The raw
  // string needs the delimiter j because the version's closing bracket is followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(r->body,
            R"j({"status":true,"message":{"code":"20000","description":"Welcome to Connect Service(4.0.0)"},"results":null})j");
  ExpectHeaders(*r, kCors);
  ExpectHeaders(*r, kSecurity);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(service_.process().WaitForLog("[INFO] -*- 20000 -*- Welcome to Connect Service(4.0.0)\n"));
}

TEST_F(Spine, OptionsAnswers204WithOnlyCorsHeaders) {
  // The last target has no route, yet it must get 204 and not 404: OPTIONS is answered whatever
  // the path.
  for (std::string target : {"/", "/vpn/connect", "/no/such/path"}) {
    auto r = Request("OPTIONS", "127.0.0.1", kServicePort, target);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 204) << target;
    EXPECT_EQ(r->body, "") << target;
    ExpectHeaders(*r, kCors);
    ExpectNoHeaders(*r, kSecurity);
    EXPECT_FALSE(r->Header("Content-Type")) << target;
  }
}

TEST_F(Spine, UnknownPathOrMethodIs404WithBothHeaderSets) {
  // A known path with the wrong method counts as unknown: /vpn/state answers GET, but DELETE on it
  // gives 404, not 405.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/vpn/connect"}, {"POST", "/"}, {"GET", "/nothing"}, {"DELETE", "/vpn/state"}}) {
    auto r = Request(method, "127.0.0.1", kServicePort, target);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 404) << method << " " << target;
    EXPECT_EQ(r->body, "404 page not found");
    ExpectHeaders(*r, kCors);
    ExpectHeaders(*r, kSecurity);
  }
}

TEST_F(Spine, TrailingSlashRedirectsWithoutTheChain) {
  auto get = Get("/vpn/state/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->Header("Location"), "/vpn/state");
  ExpectNoHeaders(*get, kCors);
  auto post = Request("POST", "127.0.0.1", kServicePort, "/vpn/connect/", {}, "{}");
  ASSERT_TRUE(post);
  // A 307 obliges the client to repeat the same method and body at the new location, whereas after
  // a 301 many clients would turn a POST into a GET and lose the body.
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->Header("Location"), "/vpn/connect");
}

TEST_F(Spine, ForeignHostOrOriginIsRefused) {
  struct Case {
    std::vector<qc::http::Header> headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Host", "evil.example:49203"}}, 403},
           {{{"Host", "127.0.0.1.nip.io:49203"}}, 403},
           {{{"Host", "localhost:49203"}}, 200},
           {{{"Origin", "http://evil.example"}}, 403},
           {{{"Origin", "https://127.0.0.1@evil.example"}}, 403},
           {{{"Origin", "http://localhost:3000"}}, 200},
           {{{"Origin", "null"}}, 200},
           {{{"Origin", "file://"}}, 200},
       }) {
    auto r = Get("/", c.headers);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.headers[0].name << ": " << c.headers[0].value;
    // A refusal still carries both header sets, unlike the redirect, which has no CORS headers.
    if (c.status == 403) {
      ExpectHeaders(*r, kCors);
      ExpectHeaders(*r, kSecurity);
    }
  }
}

TEST_F(Spine, OversizedBodyIs413) {
  // 8 * 1024 * 1024 + 1 is 8388609 bytes, one more than 8 MiB.
  std::string body(8 * 1024 * 1024 + 1, 'x');
  auto r = Request("POST", "127.0.0.1", kServicePort, "/vpn/connect", {{"Content-Type", "application/json"}}, body,
                   std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 413);
}

TEST_F(Spine, SecondCopyExitsOneAfterThePortEntries) {
  // The second copy gets its environment from the same root folder as the first, which is still
  // running and holds the port.
  auto env = ServiceTestEnv(service_.root().str());
  ServiceProcess second({.env = env});
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  std::string log = second.Log();
  EXPECT_NE(log.find("[WARNING] -*- %code% -*- Check port in uselisten tcp 127.0.0.1:49203: bind: address already in use\n"),
            std::string::npos)
      << log;
  // The entry names who holds the port: the first copy.
  const std::string holder = fmt::format("process {} ({}, account root)", service_.process().pid(),
                                         std::filesystem::canonical(ServiceExecutable()).string());
  // The account in the expected text is fixed, so this passes only when the first copy runs as
  // root. The path is made canonical because the entry shows the executable with symbolic links
  // resolved.
  EXPECT_NE(log.find("[ERROR] -*- 99004 -*- Port 49203 is already in use by " + holder + "\n\n"), std::string::npos)
      << log;
}

TEST_F(Spine, CtrlCStopsTheService) {
  service_.process().Signal(SIGINT);
  // SIGINT would by default kill the process, so exit code 0 shows that the service caught it and
  // shut down by itself. Waiting for the exit first also means the log below is read after the
  // last entry was written.
  EXPECT_EQ(service_.process().WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_NE(service_.process().Log().find("[WARNING] -*- ----- -*- I'm Stopping!\n"), std::string::npos);
}

TEST(SpineOptions, HelpAndUnknownOption) {
  TempDir root;
  // Both runs print the usage text and end without a signal; only the exit code tells a request
  // for help (0) from a bad option (2).
  for (auto [args, code] : std::vector<std::pair<std::vector<std::string>, int>>{{{"-h"}, 0}, {{"-nope"}, 2}}) {
    ServiceProcess p({.args = args, .env = ServiceTestEnv(root.str())});
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(p.WaitExit(), code) << args[0];
    EXPECT_NE(p.Log().find("-service string\n    \tControl the system modules.\n"), std::string::npos) << p.Log();
  }
}

TEST(SpineServiceManager, ReportsReadyAndStoppingOnItsNotifySocket) {
  TempDir root;
  // The socket has to exist before the service starts, or the first notification would have
  // nowhere to go. Being declared before the process, it and the folder also outlive the process
  // object.
  NotifySocket notify(root.str() + "/notify");
  ASSERT_TRUE(notify.ok());

  auto env = ServiceTestEnv(root.str());
  env["NOTIFY_SOCKET"] = notify.path();
  ServiceProcess p({.env = env});
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(notify.Receive(), "READY=1");
  EXPECT_TRUE(p.WaitForPort(kServicePort));
  EXPECT_NE(p.Log().find("Running under service manager."), std::string::npos);
  p.Signal(SIGTERM);
  // The notification is taken before the exit is awaited, so the messages are checked in order:
  // READY=1 first, then STOPPING=1 after SIGTERM.
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_NE(p.Log().find("I'm Stopping!"), std::string::npos);
}
