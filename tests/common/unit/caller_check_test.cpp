// Who may call: the rule, its place in the standard chain (403 with the usual headers, one
// entry, log lines that a forged path cannot break), and the server's lookup once per connection.
#include "common/middleware/caller_check.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/http/server.h"
#include "common/middleware/chain.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/os.h"

namespace qc::middleware {
namespace {

using namespace std::chrono_literals;
using testing::LogEntry;

const std::string kFolder = "/drives/C/Program Files/Quelvar Connect";

platform::PeerProcess Process(std::string executable, bool privileged = false) {
  return {.pid = 42, .executable = std::move(executable), .account = "nobody", .privileged = privileged};
}

TEST(CallerCheck, ServesTheInstallFolderAndAdministratorsOnly) {
  struct Case {
    std::string name;
    std::shared_ptr<const http::PeerLookup> peer;
    std::string path;
    int status;
    std::string entry;  // the Warning logged, empty: none
  };
  auto peer = [](http::PeerLookup lookup) { return std::make_shared<const http::PeerLookup>(std::move(lookup)); };
  const std::vector<Case> cases = {
      {"program in the folder", peer(Process(kFolder + "/Quelvar Connect")), "/vpn/state", 200, ""},
      {"administrator elsewhere", peer(Process("/usr/bin/curl", true)), "/vpn/state", 200, ""},
      {"program elsewhere", peer(Process("/usr/bin/curl")), "/vpn/state", 403,
       "Refused GET /vpn/state from process 42 (/usr/bin/curl, account nobody): outside " + kFolder},
      {"sibling folder", peer(Process(kFolder + "2/app")), "/vpn/state", 403,
       "Refused GET /vpn/state from process 42 (" + kFolder + "2/app, account nobody): outside " + kFolder},
      {"lookup failed", peer(Fail("find peer of 127.0.0.1:49203 <- 127.0.0.1:5000: no such connection")), "/", 403,
       "Refused GET / from an unidentified process: find peer of 127.0.0.1:49203 <- 127.0.0.1:5000: no such "
       "connection"},
      {"not looked up", nullptr, "/", 403,
       "Refused GET / from an unidentified process: its connection was not looked up"},
      // Neither the path nor the program's path can start a line of their own.
      {"forged lines", peer(Process("/tmp/x\n2024-01-01 -*- [INFO]")), "/a\r\n2024 -*- [INFO] -*- x\x7f", 403,
       "Refused GET /a\\x0d\\x0a2024 -*- [INFO] -*- x\\x7f from process 42 (/tmp/x\\x0a2024-01-01 -*- [INFO], account "
       "nobody): outside " +
           kFolder},
  };
  for (const auto& test : cases) {
    http::Engine engine;
    UseStandardChain(engine, 49203, kFolder);
    bool ran = false;
    engine.Group("/").GET("/vpn/state", [&](http::Context& c) {
      ran = true;
      c.Write(200, "text/plain", "state");
    });
    engine.Group("/").GET("/", [&](http::Context&) { ran = true; });
    http::Request request;
    request.method = "GET";
    request.target = request.path = test.path;
    request.headers.Add("Host", "127.0.0.1:49203");
    request.peer = test.peer;
    http::Context c(std::move(request));

    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    engine.ServeHTTP(c);
    const std::string request_line = ::testing::internal::GetCapturedStdout();

    const int status = c.response().status == 0 ? 200 : c.response().status;
    EXPECT_EQ(status, test.status) << test.name;
    EXPECT_EQ(request_line.find('\n'), request_line.size() - 1) << test.name << ": " << request_line;
    if (test.status == 403) {
      EXPECT_FALSE(ran) << test.name;
      EXPECT_EQ(c.response().body, "403 forbidden") << test.name;
      EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Origin"), "*") << test.name;
      EXPECT_EQ(c.response().headers.Get("X-Content-Type-Options"), "nosniff") << test.name;
      EXPECT_EQ(log.Entries(), (std::vector<LogEntry>{{"WARNING", "%code%", test.entry}})) << test.name;
    } else {
      EXPECT_TRUE(ran) << test.name;
      EXPECT_TRUE(log.Entries().empty()) << test.name;
    }
  }
}

TEST(EscapeControls, EveryControlByteBecomesItsHexCode) {
  EXPECT_EQ(text::EscapeControls(std::string_view("a\nb\rc\td\x1b[31m\x7f\x01\0", 15)),
            "a\\x0ab\\x0dc\\x09d\\x1b[31m\\x7f\\x01\\x00");
  EXPECT_EQ(text::EscapeControls("/vpn/state ~ \xc3\xa9\x80\xff"), "/vpn/state ~ \xc3\xa9\x80\xff")
      << "printable and non-ASCII bytes stay";
}

// A real server that identifies its peers: the route sees this process (the client), looked
// up once per connection and shared by the requests kept alive on it.
TEST(CallerCheck, ServerLooksUpEachConnectionOnce) {
  if (testing::os::UnderWine()) GTEST_SKIP() << "Wine's TCP table names no owning process";
  http::Engine engine;
  std::mutex mutex;
  std::vector<std::shared_ptr<const http::PeerLookup>> seen;
  engine.Group("/").GET("/who", [&](http::Context& c) {
    std::lock_guard lock(mutex);
    seen.push_back(c.request().peer);
    c.Write(200, "text/plain", "ok");
  }, http::Runs::kInline);
  http::Server server(engine, {.port = 0, .identify_peers = true});
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });

  const std::string request = "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int connection = 0; connection < 2; ++connection) {
    auto client = testing::RawConnection::Open("127.0.0.1", server.bound_port());
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE((*client)->Send(request));
      auto answer = (*client)->ReadResponse();
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->status, 200);
    }
  }
  server.Shutdown();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);

  ASSERT_EQ(seen.size(), 4u);
  for (const auto& peer : seen) {
    ASSERT_TRUE(peer && peer->has_value()) << (peer ? peer->error().text : "not looked up");
    EXPECT_EQ((*peer)->pid, testing::os::OwnProcessId());
  }
  EXPECT_EQ(seen[0], seen[1]) << "the requests of one connection share its lookup";
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_NE(seen[0], seen[2]) << "each connection is looked up";
}

}  // namespace
}  // namespace qc::middleware
