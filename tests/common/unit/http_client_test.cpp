// The HTTP client against a scripted loopback server: status lines as the server words them,
// redirects and their limit, the time limits, the body's cap, streaming into a file.
#include "common/platform/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/platform/internal/http_client_internal.h"
#include "support/env_override.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace qc::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScriptedHttpServer;

std::unique_ptr<ScriptedHttpServer> StartServer(ScriptedHttpServer::Script script) {
  auto server = ScriptedHttpServer::Start(std::move(script));
  EXPECT_TRUE(server.has_value()) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

TEST(HttpClientTest, StatusLineHeadersAndBodyAsTheServerSentThem) {
  struct Case {
    std::string status_line;
    int status;
    std::string status_text;
  };
  for (const auto& test : std::vector<Case>{{"HTTP/1.1 200 OK", 200, "200 OK"},
                                            {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
                                            {"HTTP/1.1 200 Fine", 200, "200 Fine"},
                                            {"HTTP/1.1 500 Something: Broke", 500, "500 Something: Broke"}}) {
    auto server = StartServer([&](const ScriptedHttpServer::Seen&) {
      return ScriptedHttpServer::Answer(test.status_line, "the body", {{"X-Test", "one"}, {"X-Test", "two"}});
    });
    ASSERT_TRUE(server);
    auto response = HttpGet(server->Url("/x?a=1"));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, test.status) << test.status_line;
    EXPECT_EQ(response->StatusText(), test.status_text);
    EXPECT_EQ(response->body, "the body");
    EXPECT_EQ(response->Header("x-test"), "one");
    EXPECT_EQ(std::count_if(response->headers.begin(), response->headers.end(),
                            [](const HttpField& f) { return f.name == "X-Test"; }),
              2);
    EXPECT_EQ(response->url, server->Url("/x?a=1"));
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].method, "GET");
    EXPECT_EQ(server->Requests()[0].target, "/x?a=1");
  }
}

// /r/<n> redirects n more times, alternating the three forms of Location, then answers 200.
std::optional<std::string> RedirectChain(const ScriptedHttpServer::Seen& seen, const std::string& base) {
  if (!seen.target.starts_with("/r/")) return ScriptedHttpServer::Answer("HTTP/1.1 404 Not Found", "");
  const int left = std::stoi(seen.target.substr(3));
  if (left == 0) return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", "end of the chain");
  const std::string next = std::to_string(left - 1);
  const std::string location = left % 3 == 0 ? base + "/r/" + next : left % 3 == 1 ? "/r/" + next : next;
  return ScriptedHttpServer::Answer(left % 2 ? "HTTP/1.1 302 Found" : "HTTP/1.1 301 Moved Permanently",
                                    "moved", {{"Location", location}});
}

TEST(HttpClientTest, FollowsUpToTenRedirects) {
  std::string base;
  auto server = StartServer([&](const ScriptedHttpServer::Seen& seen) { return RedirectChain(seen, base); });
  ASSERT_TRUE(server);
  base = server->Url("");

  auto ten = HttpGet(server->Url("/r/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->StatusText(), "200 OK");
  EXPECT_EQ(ten->body, "end of the chain");
  EXPECT_EQ(ten->url, server->Url("/r/0"));
  EXPECT_EQ(server->Requests().size(), 11u);

  auto eleven = HttpGet(server->Url("/r/11"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().text, fmt::format("get {}: stopped after 10 redirects", server->Url("/r/11")));
}

TEST(HttpClientTest, PostSendsItsBodyAndRedirectsLikeABrowser) {
  auto server = StartServer([](const ScriptedHttpServer::Seen& seen) -> std::optional<std::string> {
    if (seen.target == "/submit") return ScriptedHttpServer::Answer("HTTP/1.1 307 Temporary Redirect", "", {{"Location", "/again"}});
    if (seen.target == "/again") return ScriptedHttpServer::Answer("HTTP/1.1 303 See Other", "", {{"Location", "/done"}});
    return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", "done");
  });
  ASSERT_TRUE(server);
  auto response = HttpPost(server->Url("/submit"), "application/json", R"({"a":1})");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "done");

  const auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i : {0, 1}) {  // 307 repeats the request as it was
    EXPECT_EQ(seen[i].method, "POST") << seen[i].target;
    EXPECT_EQ(seen[i].body, R"({"a":1})") << seen[i].target;
    EXPECT_EQ(seen[i].headers.Get("Content-Type"), "application/json") << seen[i].target;
  }
  EXPECT_EQ(seen[2].method, "GET");  // 303 asks for the result
  EXPECT_EQ(seen[2].body, "");
}

TEST(HttpClientTest, SilentServerIsGivenUpAtTheTotalLimit) {
  auto server = StartServer([](const ScriptedHttpServer::Seen&) { return std::nullopt; });
  ASSERT_TRUE(server);
  HttpOptions options;
  options.total_timeout = 300ms;
  const auto started = Clock::now();
  auto response = HttpGet(server->Url("/hang"), options);
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, fmt::format("get {}: timed out after 300 ms", server->Url("/hang")));
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);  // far from the default minute
}

TEST(HttpClientTest, UnansweredConnectIsGivenUpAtTheConnectLimit) {
  // A listener that never accepts and whose backlog is full: the kernel drops further connection
  // attempts without a word, as a host that is down would. (Windows itself refuses them instead;
  // under Wine the host's kernel decides.)
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor listener(ioc);
  listener.open(boost::asio::ip::tcp::v4());
  listener.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  const auto port = listener.local_endpoint().port();
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 2; ++i) {
    // Started here, never waited for (the loop never runs).
    fillers.push_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
    fillers.back()->async_connect(listener.local_endpoint(), [](boost::system::error_code) {});
  }

  HttpOptions options;
  options.connect_timeout = 300ms;
  options.total_timeout = 5s;
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  const auto started = Clock::now();
  auto response = HttpGet(url, options);
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, fmt::format("get {}: connect: timed out after 300 ms", url));
  EXPECT_LT(elapsed, 3s);
}

TEST(HttpClientTest, RefusedConnectionIsAnError) {
  boost::asio::io_context ioc;
  uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }  // closed again: nothing listens there now
  const std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto response = HttpGet(url);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().text.starts_with(fmt::format("get {}: connect: ", url))) << response.error().text;
}

// A proxy would answer in the local service's place: loopback calls go direct. libcurl reads the
// proxy from the environment; WinHTTP (and Wine's) does not, so there this shows the call only.
TEST(HttpClientTest, LoopbackCallsGoDirectWhateverProxyIsSet) {
  boost::asio::io_context ioc;
  uint16_t dead = 0;
  {
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead = taken.local_endpoint().port();
  }
  const std::string proxy = fmt::format("http://127.0.0.1:{}", dead);
  testing::EnvOverride http("http_proxy", proxy), upper("HTTP_PROXY", proxy), none("no_proxy", std::nullopt);
  auto server = StartServer([](const ScriptedHttpServer::Seen&) { return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", "direct"); });
  ASSERT_TRUE(server);
  auto response = HttpGet(server->Url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpClientDetailTest, LoopbackHosts) {
  for (std::string_view host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.254", "::1", "[::1]"})
    EXPECT_TRUE(detail::IsLoopbackHost(host)) << host;
  for (std::string_view host : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.1.example", "128.0.0.1",
                                "localhost.example", "::2", "[::1", "10.0.0.1"})
    EXPECT_FALSE(detail::IsLoopbackHost(host)) << host;
}

TEST(HttpClientTest, BodyOverTheCapFails) {
  struct Case {
    std::string name;
    size_t size;
    bool close_delimited;
    bool fits;
  };
  for (const auto& test : std::vector<Case>{{"announced, over", 100'000, false, false},
                                            {"close-delimited, over", 100'000, true, false},
                                            {"announced, exactly the cap", 65'536, false, true},
                                            {"close-delimited, exactly the cap", 65'536, true, true}}) {
    const std::string body(test.size, 'b');
    auto server = StartServer([&](const ScriptedHttpServer::Seen&) {
      return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", body, {}, test.close_delimited);
    });
    ASSERT_TRUE(server);
    HttpOptions options;
    options.max_body_bytes = 65'536;
    auto response = HttpGet(server->Url("/big"), options);
    if (test.fits) {
      ASSERT_TRUE(response.has_value()) << test.name << ": " << response.error().text;
      EXPECT_EQ(response->body.size(), test.size) << test.name;
    } else {
      ASSERT_FALSE(response.has_value()) << test.name;
      EXPECT_EQ(response.error().text,
                fmt::format("get {}: response body larger than 65536 bytes", server->Url("/big")))
          << test.name;
    }
  }
}

TEST(HttpClientTest, DownloadStreamsTheBodyIntoTheFile) {
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += fmt::format("line {}\n", i);
  auto server = StartServer([&](const ScriptedHttpServer::Seen& seen) -> std::optional<std::string> {
    if (seen.target == "/get") return ScriptedHttpServer::Answer("HTTP/1.1 302 Found", "not this", {{"Location", "/file"}});
    return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", body, {}, true);
  });
  ASSERT_TRUE(server);
  testing::TempDir dir;
  const std::string path = (dir.path() / "download.bin").string();
  auto file = OpenForWriting(path, {.alsoRead = true});
  ASSERT_TRUE(file.has_value()) << file.error().text;

  auto response = HttpDownload(server->Url("/get"), *file);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->StatusText(), "200 OK");
  EXPECT_EQ(response->body, "");
  auto content = file->ReadAll();
  ASSERT_TRUE(content.has_value()) << content.error().text;
  EXPECT_EQ(*content, body);
}

TEST(HttpClientDetailTest, LocationResolvedAgainstTheUrlItCameFrom) {
  struct Case {
    std::string base, location, expected;
  };
  for (const auto& test : std::vector<Case>{
           {"http://a:1/x/y?q=1", "https://b/z", "https://b/z"},
           {"https://a/x/y", "//b:2/z", "https://b:2/z"},
           {"http://a:1/x/y?q=1", "/z?r=2", "http://a:1/z?r=2"},
           {"http://a:1/x/y?q=1", "z", "http://a:1/x/z"},
           {"http://a:1/x/", "z", "http://a:1/x/z"},
           {"http://a:1", "z", "http://a:1/z"},
           {"http://a:1/x/y?q=1", "?r=2", "http://a:1/x/y?r=2"},
           {"http://a:1/x/y#frag", " /z ", "http://a:1/z"}}) {
    EXPECT_EQ(detail::ResolveLocation(test.base, test.location), test.expected) << test.base << " + " << test.location;
  }
}

TEST(HttpClientDetailTest, OnlyAHopFromHttpsToHttpIsADowngrade) {
  EXPECT_TRUE(detail::IsDowngrade("https://a/x", "http://b/y"));
  EXPECT_TRUE(detail::IsDowngrade("HTTPS://a/x", "Http://a/x"));
  EXPECT_FALSE(detail::IsDowngrade("https://a/x", "https://b/y"));
  EXPECT_FALSE(detail::IsDowngrade("http://a/x", "http://b/y"));
  EXPECT_FALSE(detail::IsDowngrade("http://a/x", "https://b/y"));
  EXPECT_FALSE(detail::IsDowngrade("https-like://a", "http://b")) << "the scheme exactly";
}

TEST(HttpClientDetailTest, ErrorsNameTheRequestWithoutCredentials) {
  EXPECT_EQ(RequestError("GET", "https://user:secret@host:8/p?q=1", "refused").text,
            "get https://host:8/p?q=1: refused");
  EXPECT_EQ(RequestError("POST", "http://host/a@b", "refused").text, "post http://host/a@b: refused");
}

TEST(HttpClientDetailTest, StatusLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<int, std::string>> expected;
  };
  for (const auto& test : std::vector<Case>{{"HTTP/1.1 200 OK\r\n", std::pair{200, std::string("OK")}},
                                            {"HTTP/1.0 404 Not  Found", std::pair{404, std::string("Not  Found")}},
                                            {"HTTP/1.1 204\r\n", std::pair{204, std::string()}},
                                            {"HTTP/1.1 2000 OK", std::nullopt},
                                            {"Content-Type: text/plain", std::nullopt}}) {
    auto parsed = detail::ParseStatusLine(test.line);
    ASSERT_EQ(parsed.has_value(), test.expected.has_value()) << test.line;
    if (parsed) {
      EXPECT_EQ(parsed->status, test.expected->first) << test.line;
      EXPECT_EQ(parsed->reason, test.expected->second) << test.line;
    }
  }
}

}  // namespace
}  // namespace qc::platform
