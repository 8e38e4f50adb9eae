#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "common/http/url.h"
#include "common/http/websocket_handshake.h"
#include "common/middleware/chain.h"
#include "common/middleware/cors.h"
#include "common/middleware/recovery.h"
#include "common/middleware/request_logger.h"
#include "common/middleware/security.h"

namespace qc::http {
namespace {

const std::vector<std::string> kCorsHeaders = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                               "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"};
const std::vector<std::string> kSecurityHeaders = {
    "X-XSS-Protection",        "Strict-Transport-Security",         "X-Frame-Options", "X-Content-Type-Options",
    "Content-Security-Policy", "X-Permitted-Cross-Domain-Policies", "Referrer-Policy", "Feature-Policy"};

Request MakeRequest(std::string method, std::string target, Headers headers = {}) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  auto split = ParseTarget(request.target);
  EXPECT_TRUE(split.has_value()) << request.target;
  if (split) {
    request.path = split->path;
    request.query = split->query;
  }
  request.headers = std::move(headers);
  request.remote_address = "127.0.0.1:50000";
  return request;
}

// The service's chain without LocalOnly (tested on its own), with the logger and recovery
// writing into vectors, and a few routes laid out like the real table.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Use(middleware::RequestLogger([this](std::string_view line) { log_.emplace_back(line); }));
    engine_.Use(middleware::Recovery([this](std::string_view line) { failures_.emplace_back(line); }));
    engine_.Use(middleware::CORS());
    engine_.Use(middleware::Security());
    RouterGroup root = engine_.Group("/");
    root.GET("/", Answer("welcome"));
    root.Group("/socket").GET("/ws", Answer("ws"));
    RouterGroup vpn = engine_.Group("/vpn");
    vpn.GET("/state", Answer("state"));
    vpn.POST("/connect", Answer("connect"));
    engine_.Group("/dir").GET("/", Answer("dir"));
    root.GET("/throws", [](Context&) { throw std::runtime_error("boom"); });
    root.GET("/writes-then-throws", [](Context& c) {
      c.Write(202, "text/plain", "partial");
      throw std::runtime_error("late boom");
    });
    root.GET("/silent", [](Context&) {});
  }

  static Handler Answer(std::string body) {
    return [body](Context& c) { c.Write(200, "application/json; charset=utf-8", body); };
  }

  Context Serve(std::string method, std::string target) {
    Context c(MakeRequest(std::move(method), std::move(target)));
    engine_.ServeHTTP(c);
    return c;
  }

  Engine engine_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
};

TEST_F(RouterTest, KnownRouteRunsChainThenHandler) {
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/", "welcome"},
           {"GET", "/socket/ws", "ws"},
           {"GET", "/vpn/state?verbose=1", "state"},
           {"POST", "/vpn/connect", "connect"},
           {"GET", "/dir/", "dir"},
           {"GET", "/vpn%2Fstate", "state"}}) {
    Context c = Serve(method, target);
    EXPECT_EQ(c.response().status, 200) << target;
    EXPECT_EQ(c.response().body, body) << target;
    for (const auto& name : kCorsHeaders) EXPECT_TRUE(c.response().headers.Has(name)) << target << " " << name;
    for (const auto& name : kSecurityHeaders) EXPECT_TRUE(c.response().headers.Has(name)) << target << " " << name;
    EXPECT_EQ(c.response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(log_.size(), 6u);
}

TEST_F(RouterTest, HandlerThatWritesNothingAnswers200) {
  Context c = Serve("GET", "/silent");
  EXPECT_EQ(c.response().status, 200);
  EXPECT_EQ(c.response().body, "");
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutTheChain) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
    std::string body;
  };
  for (const auto& test : std::vector<Case>{
           {"GET", "/vpn/state/", 301, "/vpn/state", "<a href=\"/vpn/state\">Moved Permanently</a>.\n\n"},
           {"GET", "/vpn/state/?a=1&b=2", 301, "/vpn/state?a=1&b=2",
            "<a href=\"/vpn/state?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
           {"POST", "/vpn/connect/", 307, "/vpn/connect", ""},
           {"GET", "/socket/ws/", 301, "/socket/ws", "<a href=\"/socket/ws\">Moved Permanently</a>.\n\n"},
           {"GET", "/dir", 301, "/dir/", "<a href=\"/dir/\">Moved Permanently</a>.\n\n"}}) {
    Context c = Serve(test.method, test.target);
    EXPECT_EQ(c.response().status, test.status) << test.target;
    EXPECT_EQ(c.response().headers.Get("Location"), test.location) << test.target;
    EXPECT_EQ(c.response().body, test.body) << test.target;
    for (const auto& name : kCorsHeaders) EXPECT_FALSE(c.response().headers.Has(name)) << test.target;
    for (const auto& name : kSecurityHeaders) EXPECT_FALSE(c.response().headers.Has(name)) << test.target;
  }
  EXPECT_TRUE(log_.empty()) << "no middleware runs for a redirect";
}

TEST_F(RouterTest, UnknownPathOrMethodAnswers404AfterTheChain) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nothing"},
           {"GET", "/vpn/connect"},  // a route, but for POST only
           {"POST", "/vpn/state/"},  // the slash variant exists for GET only
           {"DELETE", "/"},
           {"GET", "/vpn/state//"},
           {"GET", "/VPN/STATE"}}) {
    Context c = Serve(method, target);
    EXPECT_EQ(c.response().status, 404) << method << " " << target;
    EXPECT_EQ(c.response().body, "404 page not found");
    EXPECT_EQ(c.response().headers.Get("Content-Type"), "text/plain");
    for (const auto& name : kCorsHeaders) EXPECT_TRUE(c.response().headers.Has(name)) << name;
    for (const auto& name : kSecurityHeaders) EXPECT_TRUE(c.response().headers.Has(name)) << name;
  }
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("| 404 |"), std::string::npos) << log_.back();
}

TEST_F(RouterTest, OptionsAnswers204WithExactlyTheCorsHeaders) {
  for (const std::string target : {"/vpn/state", "/vpn/connect", "/nothing", "/vpn/state/"}) {
    Context c = Serve("OPTIONS", target);
    EXPECT_EQ(c.response().status, 204) << target;
    EXPECT_EQ(c.response().body, "");
    ASSERT_EQ(c.response().headers.all().size(), 4u) << target;
    EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Headers"),
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
    EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT, DELETE");
  }
}

TEST_F(RouterTest, RecoveryTurnsAnExceptionInto500WithEmptyBody) {
  Context c = Serve("GET", "/throws");
  EXPECT_EQ(c.response().status, 500);
  EXPECT_EQ(c.response().body, "");
  EXPECT_TRUE(c.response().headers.Has("Access-Control-Allow-Origin"));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("/throws"), std::string::npos);
  EXPECT_NE(failures_[0].find("boom"), std::string::npos);
  EXPECT_NE(log_.back().find("| 500 |"), std::string::npos) << log_.back();

  Context late = Serve("GET", "/writes-then-throws");
  EXPECT_EQ(late.response().status, 202) << "what was written stays";
  EXPECT_EQ(late.response().body, "partial");
}

TEST(JoinPaths, JoinsLikeRouteGroups) {
  struct Case {
    std::string base, relative, joined;
  };
  for (const auto& test : std::vector<Case>{{"/", "/", "/"},
                                            {"/", "/restart", "/restart"},
                                            {"/", "", "/"},
                                            {"/socket", "/ws", "/socket/ws"},
                                            {"/network/tap-interface", "/check", "/network/tap-interface/check"},
                                            {"/vpn", "", "/vpn"},
                                            {"/vpn", "state", "/vpn/state"},
                                            {"/a/", "/b", "/a/b"},
                                            {"/a", "b/", "/a/b/"},
                                            {"/a", "//b//c", "/a/b/c"},
                                            {"/a/b", "../c", "/a/c"},
                                            {"/", "../../x", "/x"}}) {
    EXPECT_EQ(JoinPaths(test.base, test.relative), test.joined) << test.base << " + " << test.relative;
  }
  Engine engine;
  engine.Group("/").Group("/socket").GET("/ws", [](Context& c) { c.Write(200, "text/plain", "nested"); });
  Context c(MakeRequest("GET", "/socket/ws"));
  engine.ServeHTTP(c);
  EXPECT_EQ(c.response().body, "nested");
}

TEST(ParseTarget, SplitsAndDecodesThePath) {
  struct Case {
    std::string target, path, query;
  };
  for (const auto& test : std::vector<Case>{{"/vpn/state", "/vpn/state", ""},
                                            {"/a%20b?x=%20&y", "/a b", "x=%20&y"},
                                            {"/a+b", "/a+b", ""},
                                            {"http://127.0.0.1:49203/vpn/state?q", "/vpn/state", "q"},
                                            {"http://127.0.0.1:49203", "/", ""},
                                            {"*", "*", ""}}) {
    auto split = ParseTarget(test.target);
    ASSERT_TRUE(split.has_value()) << test.target;
    EXPECT_EQ(split->path, test.path) << test.target;
    EXPECT_EQ(split->query, test.query) << test.target;
  }
  for (const std::string bad : {"/a%zz", "/a%2", "/a%"}) EXPECT_FALSE(ParseTarget(bad).has_value()) << bad;
  EXPECT_EQ(EscapePath("/a b/ü\r\n?#"), "/a%20b/%C3%BC%0D%0A%3F%23");
}

TEST(Context, NextRunsEachStepOnceAndAbortStopsTheChain) {
  std::vector<std::string> trace;
  Context c(MakeRequest("GET", "/"));
  c.SetChain({[&](Context& ctx) {
                trace.push_back("outer in");
                ctx.Next();
                trace.push_back("outer out");
              },
              [&](Context&) { trace.push_back("passive"); },  // does not call Next: the chain goes on
              [&](Context&) { trace.push_back("handler"); }});
  c.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in", "passive", "handler", "outer out"}));

  trace.clear();
  Context aborted(MakeRequest("GET", "/"));
  aborted.SetChain({[&](Context& ctx) {
                      trace.push_back("guard");
                      ctx.Abort();
                    },
                    [&](Context&) { trace.push_back("handler"); }});
  aborted.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"guard"}));
}

TEST(Context, WriteKeepsAnExistingContentTypeAndTheFirstStatus) {
  Context c(MakeRequest("GET", "/"));
  c.response().headers.Set("content-type", "text/csv");
  c.Write(400, "application/json", "a");
  c.Write(500, "application/json", "b");
  EXPECT_EQ(c.response().status, 400);
  EXPECT_EQ(c.response().body, "ab");
  EXPECT_EQ(c.response().headers.Get("Content-Type"), "text/csv");
  EXPECT_EQ(c.response().headers.all().size(), 1u);
}

TEST(Headers, NamesIgnoreLetterCase) {
  Headers headers;
  headers.Add("X-Thing", "1");
  headers.Add("x-thing", "2");
  headers.Add("Other", "3");
  EXPECT_EQ(headers.Get("X-THING"), "1");
  headers.Set("X-Thing", "4");
  EXPECT_EQ(headers.all().size(), 2u);
  EXPECT_EQ(headers.Get("x-thing"), "4");
  headers.Remove("OTHER");
  EXPECT_FALSE(headers.Has("Other"));
}

Headers HandshakeHeaders() {
  Headers headers;
  headers.Add("Host", "127.0.0.1:49203");
  headers.Add("Connection", "keep-alive, Upgrade");
  headers.Add("Upgrade", "websocket");
  headers.Add("Sec-WebSocket-Version", "13");
  headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return headers;
}

TEST(WebSocketHandshake, RefusesInvalidHandshakesWithTheStatusText) {
  struct Case {
    std::string method, header, value;  // value "" removes the header
    int status;
    std::string reason_part;
  };
  for (const auto& test : std::vector<Case>{
           {"GET", "Connection", "keep-alive", 400, "'upgrade' token not found in 'Connection' header"},
           {"GET", "Upgrade", "", 400, "'websocket' token not found in 'Upgrade' header"},
           {"POST", "Host", "127.0.0.1:49203", 405, "request method is not GET"},
           {"GET", "Sec-WebSocket-Version", "8", 400, "13 not found in 'Sec-Websocket-Version' header"},
           {"GET", "Sec-WebSocket-Key", "", 400, "'Sec-WebSocket-Key' header must be Base64 encoded"},
           {"GET", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ", 400, "must be Base64"},
           {"GET", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q==", 400, "must be Base64"}}) {
    Headers headers = HandshakeHeaders();
    if (test.value.empty()) headers.Remove(test.header);
    else headers.Set(test.header, test.value);
    Context c(MakeRequest(test.method, "/socket/ws", headers));
    c.response().headers.Set("Access-Control-Allow-Origin", "*");  // as set by the chain
    auto upgraded = c.UpgradeWebSocket();
    ASSERT_FALSE(upgraded.has_value()) << test.header;
    EXPECT_NE(upgraded.error().text.find(test.reason_part), std::string::npos) << upgraded.error().text;
    EXPECT_EQ(c.response().status, test.status);
    EXPECT_EQ(c.response().body, test.status == 400 ? "Bad Request\n" : "Method Not Allowed\n");
    EXPECT_EQ(c.response().headers.Get("Sec-Websocket-Version"), "13");
    EXPECT_EQ(c.response().headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Origin"), "*") << "the chain's headers go out too";
    EXPECT_FALSE(c.hijacked());
  }
}

TEST(WebSocketHandshake, ValidHandshakeWithoutConnectionIsAnError) {
  Headers headers = HandshakeHeaders();
  headers.Set("Connection", "Upgrade");
  headers.Set("Upgrade", "WebSocket");
  headers.Set("Sec-WebSocket-Version", "13, 8");
  EXPECT_FALSE(CheckWebSocketHandshake(MakeRequest("GET", "/socket/ws", headers)).has_value());

  Context c(MakeRequest("GET", "/socket/ws", headers));
  auto upgraded = c.UpgradeWebSocket();
  EXPECT_FALSE(upgraded.has_value());
  EXPECT_EQ(c.response().status, 500);
}

// The standard chain's order shows in what a refused or failing request still carries.
TEST(StandardChain, RunsInOrderLoggerRecoveryCorsSecurityLocalOnly) {
  Engine engine;
  middleware::UseStandardChain(engine, 49203);
  engine.Group("/").GET("/throws", [](Context&) { throw std::runtime_error("boom"); });
  engine.Group("/").GET("/ok", [](Context& c) { c.Write(200, "text/plain", "ok"); });
  auto serve = [&](std::string method, std::string target, std::string host) {
    Headers headers;
    headers.Add("Host", host);
    Context c(MakeRequest(std::move(method), std::move(target), headers));
    engine.ServeHTTP(c);
    return c;
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Context failing = serve("GET", "/throws", "127.0.0.1:49203");
  Context foreign = serve("GET", "/ok", "evil.example:49203");
  Context preflight = serve("OPTIONS", "/ok", "evil.example:49203");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(failing.response().status, 500);
  EXPECT_TRUE(failing.response().headers.Has("X-Frame-Options"));
  EXPECT_NE(err.find("boom"), std::string::npos);
  EXPECT_EQ(foreign.response().status, 403);  // LocalOnly runs after Security
  EXPECT_TRUE(foreign.response().headers.Has("Referrer-Policy"));
  EXPECT_EQ(preflight.response().status, 204);  // CORS answers before LocalOnly
  EXPECT_NE(out.find("[HTTP] "), std::string::npos);
  EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| 403 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| 127.0.0.1 | GET /throws\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace qc::http
