// Who may call: the rule, its place in the standard chain (403 with the usual headers, one
// entry, log lines that a forged path cannot break), and the server's lookup once per connection.
#include "common/middleware/caller_check.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/event_throttle.h"
#include "common/base/text.h"
#include "common/http/account_gate.h"
#include "common/http/server.h"
#include "common/middleware/chain.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/os.h"

namespace qc::middleware {
namespace {

using namespace std::chrono_literals;
using testing::LogEntry;

// It has no trailing slash, and two cases below depend on that: "/a" is appended to get a program
// inside, while "2/app" gives a sibling whose path merely begins with the same characters and must
// be refused.
const std::string kFolder = "/drives/C/Program Files/Quelvar Connect";

// A caller of account nobody whose socket is held by `programs`, pids 42, 43, ...; a program
// named with a trailing "!" is stopped or traced.
platform::PeerProcess Caller(std::vector<std::string> programs, bool privileged = false) {
  platform::PeerProcess caller;
  caller.account = "nobody";
  caller.privileged = privileged;
  uint32_t pid = 42;
  for (std::string& program : programs) {
    // The emptiness check comes first because back() on an empty string is undefined. The strings
    // are the function's own copies, so taking off the mark leaves the holder with the plain path
    // that the log entry is expected to show.
    const bool halted = !program.empty() && program.back() == '!';
    if (halted) program.pop_back();
    // Holders keep the order given and count up from 42, so a refusal naming process 43 shows that
    // the second holder was the one objected to, not just the first one looked at.
    caller.holders.push_back({pid++, program, halted});
  }
  return caller;
}
platform::PeerProcess Process(std::string executable, bool privileged = false) {
  return Caller({std::move(executable)}, privileged);
}

TEST(CallerCheck, ServesTheInstallFolderAndAdministratorsOnly) {
  struct Case {
    std::string name;
    std::shared_ptr<const http::PeerLookup> peer;
    std::string path;
    int status;
    std::string entry;  // the Warning logged, empty: none
  };
  // A lookup holds either a process or the error that prevented finding one, and both convert to
  // it here. A null pointer is a third state, a connection nobody looked up, and has its own log
  // text below.
  auto peer = [](http::PeerLookup lookup) { return std::make_shared<const http::PeerLookup>(std::move(lookup)); };
  // A single unsuitable holder is enough to refuse, and so is having none at all: an empty list
  // must not pass as "every holder is in the folder". Privileged callers are served wherever their
  // program lies.
  const std::vector<Case> cases = {
      {"program in the folder", peer(Process(kFolder + "/Quelvar Connect")), "/vpn/state", 200, ""},
      {"administrator elsewhere", peer(Process("/usr/bin/curl", true)), "/vpn/state", 200, ""},
      {"program elsewhere", peer(Process("/usr/bin/curl")), "/vpn/state", 403,
       "Refused GET /vpn/state from process 42 (/usr/bin/curl, account nobody): outside " + kFolder},
      {"sibling folder", peer(Process(kFolder + "2/app")), "/vpn/state", 403,
       "Refused GET /vpn/state from process 42 (" + kFolder + "2/app, account nobody): outside " + kFolder},
      {"every holder in the folder", peer(Caller({kFolder + "/a", kFolder + "/b"})), "/vpn/state", 200, ""},
      {"one holder elsewhere", peer(Caller({kFolder + "/a", "/usr/bin/chromium"})), "/vpn/state", 403,
       "Refused GET /vpn/state from process 43 (/usr/bin/chromium, account nobody): outside " + kFolder},
      {"holder stopped or traced", peer(Caller({kFolder + "/a!"})), "/vpn/state", 403,
       "Refused GET /vpn/state from process 42 (" + kFolder + "/a, account nobody): stopped or traced"},
      {"held by none", peer(Caller({})), "/vpn/state", 403,
       "Refused GET /vpn/state from account nobody: no process holds the connection"},
      {"lookup failed", peer(Fail("find peer of 127.0.0.1:49203 <- 127.0.0.1:5000: no such connection")), "/", 403,
       "Refused GET / from an unidentified caller: find peer of 127.0.0.1:49203 <- 127.0.0.1:5000: no such "
       "connection"},
      {"another account", peer(Fail("account daemon: not the console user")), "/", 403,
       "Refused GET / from an unidentified caller: account daemon: not the console user"},
      {"not looked up", nullptr, "/", 403,
       "Refused GET / from an unidentified process: its connection was not looked up"},
      // Neither the path nor the program's path can start a line of their own.
      {"forged lines", peer(Process("/tmp/x\n2024-01-01 -*- [INFO]")), "/a\r\n2024 -*- [INFO] -*- x\x7f", 403,
       "Refused GET /a\\x0d\\x0a2024 -*- [INFO] -*- x\\x7f from process 42 (/tmp/x\\x0a2024-01-01 -*- [INFO], account "
       "nobody): outside " +
           kFolder},
  };
  for (const auto& test : cases) {
    // Each case gets its own engine, so neither routes nor anything the chain remembers about
    // earlier callers can affect the entry expected here.
    http::Engine engine;
    UseStandardChain(engine, 49203, kFolder);
    bool ran = false;
    engine.Group("/").GET("/vpn/state", [&](http::Context& c) {
      ran = true;
      c.Write(200, "text/plain", "state");
    });
    // The root path has a route too, so a 403 for "/" comes with a handler that could have run,
    // and `ran` shows that it did not.
    engine.Group("/").GET("/", [&](http::Context&) { ran = true; });
    http::Request request;
    request.method = "GET";
    request.target = request.path = test.path;
    request.headers.Add("Host", "127.0.0.1:49203");
    request.peer = test.peer;
    http::Context c(std::move(request));

    // Two outputs are captured apart: the log entries, and what the chain prints to stdout for the
    // request. Both must be in place before the engine serves.
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    engine.ServeHTTP(c);
    const std::string request_line = ::testing::internal::GetCapturedStdout();

    // A status still at 0 means that no handler set one, which counts as 200 here.
    const int status = c.response().status == 0 ? 200 : c.response().status;
    EXPECT_EQ(status, test.status) << test.name;
    // The first newline has to be the last byte, so the path with \r\n in it cannot split the
    // printed request in two.
    EXPECT_EQ(request_line.find('\n'), request_line.size() - 1) << test.name << ": " << request_line;
    if (test.status == 403) {
      EXPECT_FALSE(ran) << test.name;
      EXPECT_EQ(c.response().body, "403 forbidden") << test.name;
      EXPECT_EQ(c.response().headers.Get("Connection"), "close") << test.name;
      EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Origin"), "*") << test.name;
      EXPECT_EQ(c.response().headers.Get("X-Content-Type-Options"), "nosniff") << test.name;
      // The whole list is compared, so a second entry for the same refusal would fail as well as a
      // wrong text.
      EXPECT_EQ(log.Entries(), (std::vector<LogEntry>{{"WARNING", "%code%", test.entry}})) << test.name;
    } else {
      EXPECT_TRUE(ran) << test.name;
      EXPECT_TRUE(log.Entries().empty()) << test.name;
    }
  }
}

// A caller refused again and again makes one entry a minute, which counts its refusals.
TEST(CallerCheck, RepeatedRefusalsOfOneCallerMakeOneEntry) {
  // All three requests go through this one engine, since a chain built anew for each would have no
  // earlier refusal to remember.
  http::Engine engine;
  UseStandardChain(engine, 49203, kFolder);
  engine.Group("/").GET("/", [](http::Context&) {});
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/";
    request.headers.Add("Host", "127.0.0.1:49203");
    // The error text is the same each time, which makes these refusals of one caller. Each request
    // is still answered with 403; only the logging is held back.
    request.peer = std::make_shared<const http::PeerLookup>(Fail("account games: not the console user"));
    http::Context c(std::move(request));
    engine.ServeHTTP(c);
    EXPECT_EQ(c.response().status, 403);
  }
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.Entries(), (std::vector<LogEntry>{{"WARNING", "%code%",
                                                   "Refused GET / from an unidentified caller: account games: not the "
                                                   "console user"}}));
}

// Note() returns how many events to report now, or 0 to stay silent. Times are passed in, so the
// test spans a minute without sleeping.
TEST(EventThrottle, TellsTheFirstAtOnceThenOncePerPeriodWithTheCount) {
  EventThrottle throttle(std::chrono::minutes(1));
  const auto t0 = EventThrottle::Clock::now();
  EXPECT_EQ(throttle.Note("a", t0), 1u);
  EXPECT_EQ(throttle.Note("a", t0 + 10s), 0u);
  EXPECT_EQ(throttle.Note("b", t0 + 10s), 1u) << "each key on its own";
  EXPECT_EQ(throttle.Note("a", t0 + 30s), 0u);
  EXPECT_EQ(throttle.Note("a", t0 + 61s), 3u) << "the two held back and this one";
  // The report at 61 s opened a new period, so an event one second later is held back again.
  EXPECT_EQ(throttle.Note("a", t0 + 62s), 0u);
}

TEST(AccountGate, CapsConnectionsAndRatesLookupsPerAccount) {
  // At most two connections at a time and four lookups a second, for each account.
  http::AccountGate gate(2, 4);
  EXPECT_TRUE(gate.Enter("a"));
  EXPECT_TRUE(gate.Enter("a"));
  EXPECT_FALSE(gate.Enter("a")) << "at its cap";
  EXPECT_TRUE(gate.Enter("b")) << "another account has its own";
  gate.Leave("a");
  EXPECT_TRUE(gate.Enter("a")) << "a slot given back is free again";

  const auto t0 = http::AccountGate::Clock::now();
  int granted = 0;
  // Every call passes the same instant, so nothing is refilled in between and only the first four
  // of the ten are granted.
  for (int i = 0; i < 10; ++i) granted += gate.MayLookUp("a", t0);
  EXPECT_EQ(granted, 4) << "one second's worth at once";
  // Four a second is one every 250 ms: after 100 ms only 0.4 of a lookup has come back, after 300
  // ms 1.2, enough for one.
  EXPECT_FALSE(gate.MayLookUp("a", t0 + 100ms));
  EXPECT_TRUE(gate.MayLookUp("a", t0 + 300ms)) << "refilled evenly";
  EXPECT_TRUE(gate.MayLookUp("b", t0));
}

TEST(ConsoleUser, AsksAgainOnlyOnceItsAnswerIsOld) {
  int asked = 0;
  // The number in the name tells how often the source was asked, and an answer is kept for 200 ms.
  // The 250 ms sleep below outlasts that.
  ConsoleUser console([&] { return "user" + std::to_string(++asked); }, 200ms);
  EXPECT_EQ(console.Name(), "user1");
  EXPECT_EQ(console.Name(), "user1");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(console.Name(), "user2");

  platform::PeerProcess account;
  account.account = "user2";
  // The caller has no holders here, so this overload judges by account alone. It relies on the
  // answer "user2" still being fresh.
  EXPECT_TRUE(MayCall(account, console));
  account.account = "user1";
  EXPECT_EQ(MayCall(account, console).error().text, "not the console user");
  account.privileged = true;
  EXPECT_TRUE(MayCall(account, console)) << "the system and administrators always may";
  // An empty console name means nobody is logged on. It must not match a caller whose account was
  // never filled in.
  ConsoleUser nobody([] { return std::string(); });
  EXPECT_EQ(MayCall(platform::PeerProcess{}, nobody).error().text, "nobody is logged on at the console");
}

TEST(EscapeControls, EveryControlByteBecomesItsHexCode) {
  // The length is given because the text ends in a NUL byte, which a plain literal would lose: 7
  // bytes up to "d", 5 for the colour sequence and 3 more make 15.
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
  // Keeping the pointers also keeps the lookups alive, so a later one cannot reuse an earlier
  // address and look shared in the comparisons at the end.
  std::vector<std::shared_ptr<const http::PeerLookup>> seen;
  engine.Group("/").GET("/who", [&](http::Context& c) {
    std::lock_guard lock(mutex);
    seen.push_back(c.request().peer);
    c.Write(200, "text/plain", "ok");
  }, http::Runs::kInline);
  http::Server server(engine, {.port = 0, .identify_peers = true});
  // Port 0 lets the system choose a free port. Listening before the serving thread starts means
  // that bound_port() is known and clients can connect at once.
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });

  const std::string request = "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int connection = 0; connection < 2; ++connection) {
    auto client = testing::RawConnection::Open("127.0.0.1", server.bound_port());
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
      // Each answer is read before the next request goes out, so `seen` fills in a fixed order: 0
      // and 1 from the first connection, 2 and 3 from the second.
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
    if ((*peer)->privileged) continue;  // the account decides: its programs are not looked up
    ASSERT_EQ((*peer)->holders.size(), 1u);
    EXPECT_EQ((*peer)->holders[0].pid, testing::os::OwnProcessId());
  }
  // Comparing shared pointers compares addresses, not contents. Both connections come from this
  // same process, so their lookups may well read alike and only the address tells them apart.
  EXPECT_EQ(seen[0], seen[1]) << "the requests of one connection share its lookup";
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_NE(seen[0], seen[2]) << "each connection is looked up";
}

}  // namespace
}  // namespace qc::middleware
