/*
 * Checks the middleware that refuses requests a browser sends while loading a page, told by their
 * Sec-Fetch-Mode and Sec-Fetch-Dest fields. A table of header sets is run first through the bare
 * decision function and then through an in-memory engine, so the reason, the answer, the log entry
 * and the handler's run count are compared for the same input. The second test repeats the main
 * cases over real sockets with the standard chain, because only there can the closing of a
 * connection be seen.
 */
#include "common/middleware/browser_page_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/router.h"
#include "common/http/server.h"
#include "common/middleware/chain.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace qc::middleware {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

// Fields are kept as a list, not a map, since a name may occur twice and the order is part of the
// case. Without a reason the request must pass.
struct Case {
  std::string name;
  std::vector<http::Header> fields;
  std::optional<std::string> refused;  // the reason, as the log entry names it
};

// What browsers send for each kind of request, and what other clients send.
const std::vector<Case> kCases = {
    {"no fetch metadata (curl, the desktop UI's own HTTP client)", {}, {}},
    {"script fetch", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "cross-site"}}, {}},
    {"same-origin fetch", {{"Sec-Fetch-Mode", "same-origin"}, {"Sec-Fetch-Dest", "empty"}}, {}},
    {"WebSocket", {{"Sec-Fetch-Mode", "websocket"}, {"Sec-Fetch-Dest", "websocket"}}, {}},
    {"mode only", {{"Sec-Fetch-Mode", "cors"}}, {}},
    {"upper case", {{"sec-fetch-mode", "CORS"}, {"SEC-FETCH-DEST", "Empty"}}, {}},
    {"navigation", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, "Sec-Fetch-Mode \"navigate\""},
    {"frame navigation", {{"Sec-Fetch-Mode", "nested-navigate"}}, "Sec-Fetch-Mode \"nested-navigate\""},
    {"form post into a frame", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
     "Sec-Fetch-Mode \"navigate\""},
    {"image", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, "Sec-Fetch-Mode \"no-cors\""},
    {"no-cors fetch", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "empty"}}, "Sec-Fetch-Mode \"no-cors\""},
    {"mode in other case", {{"Sec-Fetch-Mode", "No-Cors"}}, "Sec-Fetch-Mode \"No-Cors\""},
    {"script element in cors mode", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "script"}},
     "Sec-Fetch-Dest \"script\""},
    {"destination alone", {{"Sec-Fetch-Dest", "document"}}, "Sec-Fetch-Dest \"document\""},
    {"empty destination value", {{"Sec-Fetch-Dest", ""}}, "Sec-Fetch-Dest \"\""},
    {"second field hides nothing", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Mode", "navigate"}},
     "Sec-Fetch-Mode \"navigate\""},
    {"folded list hides nothing", {{"Sec-Fetch-Dest", "empty, image"}}, "Sec-Fetch-Dest \"image\""},
    {"control bytes are escaped", {{"Sec-Fetch-Dest", "a\nb"}}, "Sec-Fetch-Dest \"a\\x0ab\""},
};

// A request without these fields passes, and so does one with a permitted mode alone. When both
// fields are unfit, the reason names the mode, as in "form post into a frame".
TEST(BrowserPageGuard, RefusesWhatOnlyAPageLoadSendsAndRunsNoHandler) {
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& test = kCases[i];
    SCOPED_TRACE(test.name);
    // A path of its own: repeated refusals of one request are logged once a minute.
    const std::string path = "/case" + std::to_string(i);
    http::Headers headers;
    // Add keeps a second field of the same name beside the first; the case with both "cors" and
    // "navigate" depends on that.
    for (const auto& field : test.fields) headers.Add(field.name, field.value);
    // The reason quotes the single value at fault: "empty, image" gives "image". A field that is
    // present but empty is refused, unlike one that is absent, and a line feed is shown as \x0a so
    // that it cannot split the log line.
    EXPECT_EQ(BrowserPageRequest(headers), test.refused);

    // Counter, engine and context are new for each case, so nothing carries over from the one
    // before.
    int handler_runs = 0;
    http::Engine engine;
    engine.Use(BrowserPageGuard());
    engine.Group("/").POST(path, [&](http::Context& c) {
      ++handler_runs;
      c.Write(200, "text/plain", "ok");
    });
    http::Request request;
    request.method = "POST";
    request.target = request.path = path;
    request.headers = headers;
    http::Context c(std::move(request));
    // Capturing starts just before the request is served, so the entries belong to this case
    // alone.
    LogCapture log;
    engine.ServeHTTP(c);

    if (!test.refused) {
      EXPECT_EQ(c.response().status, 200);
      EXPECT_EQ(handler_runs, 1);
      EXPECT_TRUE(log.Entries().empty());
      // A request that passes must leave the connection open for reuse.
      EXPECT_FALSE(c.response().headers.Has("Connection"));
      continue;
    }
    // The status alone would not prove that the handler was skipped, as it could have run before
    // the refusal.
    EXPECT_EQ(handler_runs, 0);
    EXPECT_EQ(c.response().status, 403);
    EXPECT_EQ(c.response().body, "403 forbidden");
    EXPECT_EQ(c.response().headers.Get("Connection"), "close");
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "WARNING");
    EXPECT_EQ(entries[0].msg, "Refused POST " + path + " from a browser page: " + *test.refused);
  }
}

// On a real server with the standard chain: the desktop UI's preflight and fetch pass, and the
// connection of a refused page load is closed right after its answer.
TEST(BrowserPageGuard, StandardChainPassesPreflightAndClosesARefusedConnection) {
  ::testing::internal::CaptureStdout();  // the request log is not the subject here
  http::Engine engine;
  http::ServerOptions options;
  // Port 0 lets the system choose a free port. It is known only after Listen(), and both the chain
  // and the Host line need it, hence the order of the steps below.
  options.port = 0;
  http::Server server(engine, options);
  ASSERT_TRUE(server.Listen().has_value());
  const uint16_t port = server.bound_port();
  UseStandardChain(engine, port);
  int handler_runs = 0;
  engine.Group("/").POST("/vpn/connect", [&](http::Context& c) {
    ++handler_runs;
    c.Write(200, "text/plain", "ok");
  });
  // Serve() blocks, so it gets a thread of its own, started once the chain and the route are in
  // place.
  std::thread serving([&] { server.Serve(); });
  LogCapture log;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  auto preflight = testing::RawRequest("127.0.0.1", port,
                                       "OPTIONS /vpn/connect HTTP/1.1\r\n" + host +
                                           "Origin: http://localhost:3000\r\nSec-Fetch-Mode: cors\r\n"
                                           "Sec-Fetch-Dest: empty\r\nAccess-Control-Request-Method: POST\r\n\r\n");
  ASSERT_TRUE(preflight.has_value()) << preflight.error().text;
  // The preflight is answered without the handler, which the count of 1 after the fetch confirms.
  EXPECT_EQ(preflight->status, 204);

  // One connection carries both POST requests, to show that the accepted one keeps it open and the
  // refused one ends it.
  auto connection = testing::RawConnection::Open("127.0.0.1", port);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  ASSERT_TRUE((*connection)->Send("POST /vpn/connect HTTP/1.1\r\n" + host +
                                  "Origin: http://localhost:3000\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
                                  "Content-Length: 0\r\n\r\n"));
  auto fetched = (*connection)->ReadResponse();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(handler_runs, 1);

  // The same kept-alive connection, now carrying a form post: refused and closed.
  ASSERT_TRUE((*connection)->Send("POST /vpn/connect HTTP/1.1\r\n" + host +
                                  "Origin: null\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
                                  "Content-Length: 0\r\n\r\n"));
  auto refused = (*connection)->ReadResponse();
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "403 forbidden");
  EXPECT_EQ(refused->Header("Connection"), "close");
  // The header only announces the close; this waits up to two seconds for the server to really do
  // it.
  EXPECT_TRUE((*connection)->ReadUntilClosed(2s).has_value()) << "the refused connection stays open";
  EXPECT_EQ(handler_runs, 1);
  // Neither the preflight nor the fetch adds an entry; the single one comes from the refusal.
  EXPECT_EQ(log.Entries().size(), 1u);

  // Shutdown has to come first: it makes Serve() return, and join would otherwise wait without
  // end.
  server.Shutdown();
  serving.join();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace qc::middleware
