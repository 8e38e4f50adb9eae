/*
 * Runs requests through the LocalOnly middleware inside an http::Engine, without opening a socket,
 * and reads its verdict from the response status. One Serve turns a table row into header fields,
 * the other builds a new engine for them with a handler that answers 200, so 200 means the request
 * got past the middleware and 403 that it was stopped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "common/middleware/local_only.h"

namespace qc::middleware {
namespace {

// Nothing listens here: it is the number LocalOnly compares with. The tables spell it out, so a
// change here needs their rows changed too.
constexpr uint16_t kPort = 49203;

struct Case {
  // No value sends no header, an empty string sends an empty one. For Origin the two differ: none
  // gives 200, empty gives 403.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  int status;
};

int Serve(const std::vector<http::Header>& fields) {
  http::Engine engine;
  engine.Use(LocalOnly(kPort));
  engine.Group("/").GET("/", [](http::Context& c) { c.Write(200, "text/plain", "ok"); });
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/";
  for (const auto& field : fields) request.headers.Add(field.name, field.value);
  http::Context c(std::move(request));
  engine.ServeHTTP(c);
  // A mismatch here fails the running test but still returns the status, so the caller's
  // comparison with its row goes ahead.
  if (c.response().status == 403) {
    EXPECT_EQ(c.response().headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(c.response().body.empty());
  }
  return c.response().status;
}

int Serve(const Case& test) {
  std::vector<http::Header> fields;
  if (test.host) fields.push_back({"Host", *test.host});
  if (test.origin) fields.push_back({"Origin", *test.origin});
  return Serve(fields);
}

TEST(LocalOnly, HostMustNameLoopbackWithTheServicePort) {
  for (const auto& test : std::vector<Case>{
           {"127.0.0.1:49203", {}, 200},
           {"127.0.0.1", {}, 200},
           {"localhost:49203", {}, 200},
           {"LocalHost", {}, 200},
           {"[::1]:49203", {}, 200},
           {"[::1]", {}, 200},
           {{}, {}, 403},
           {"", {}, 403},
           {"127.0.0.1:8080", {}, 403},
           {"127.0.0.1:049203", {}, 403},
           {"127.0.0.1:", {}, 403},
           {"evil.example", {}, 403},
           {"evil.example:49203", {}, 403},
           {"localhost.:49203", {}, 403},
           {"127.0.0.1.nip.io:49203", {}, 403},
           {"localhost:49203@evil.example", {}, 403},
           {"127.1:49203", {}, 403},
           {"::1", {}, 403},
           {"[::1", {}, 403},
           {"[::ffff:127.0.0.1]:49203", {}, 403},
           {"0.0.0.0:49203", {}, 403}}) {
    EXPECT_EQ(Serve(test), test.status) << "Host: " << test.host.value_or("<none>");
  }
}

// An http or https origin needs a loopback host but may have another port than the service: 3000
// passes, 99999 exceeds 65535 and fails. "null" and the other schemes listed pass, text without a
// scheme does not.
TEST(LocalOnly, WebOriginMustBeLoopback) {
  for (const auto& test : std::vector<Case>{
           {"127.0.0.1:49203", {}, 200},
           {"127.0.0.1:49203", "null", 200},
           {"127.0.0.1:49203", "file://", 200},
           {"127.0.0.1:49203", "app://quelvar", 200},
           {"127.0.0.1:49203", "chrome-extension://abcdef", 200},
           {"127.0.0.1:49203", "http://localhost:3000", 200},
           {"127.0.0.1:49203", "https://127.0.0.1", 200},
           {"127.0.0.1:49203", "HTTP://LOCALHOST:8080", 200},
           {"127.0.0.1:49203", "http://[::1]:5173", 200},
           {"127.0.0.1:49203", "http://evil.example", 403},
           {"127.0.0.1:49203", "https://evil.example:49203", 403},
           {"127.0.0.1:49203", "http://127.0.0.1@evil.example", 403},
           {"127.0.0.1:49203", "http://evil.example@127.0.0.1", 403},
           {"127.0.0.1:49203", "http://localhost.evil.example", 403},
           {"127.0.0.1:49203", "http://localhost.", 403},
           {"127.0.0.1:49203", "http://127.0.0.1.nip.io", 403},
           {"127.0.0.1:49203", "http://localhost:99999", 403},
           {"127.0.0.1:49203", "http://localhost:abc", 403},
           {"127.0.0.1:49203", "http://[::1", 403},
           {"127.0.0.1:49203", "http://", 403},
           {"127.0.0.1:49203", "evil.example", 403},
           {"127.0.0.1:49203", "", 403},
           // A good Origin does not make up for a foreign Host.
           {"evil.example", "http://localhost:3000", 403}}) {
    // The Host is dereferenced unchecked, so every row of this table must give one.
    EXPECT_EQ(Serve(test), test.status) << "Origin: " << test.origin.value_or("<none>") << " Host: " << *test.host;
  }
}

TEST(LocalOnly, TwoHostHeadersAreRefused) {
  EXPECT_EQ(Serve({{"Host", "127.0.0.1:49203"}, {"host", "evil.example"}}), 403);
  // Both values are good by themselves, so it is the repetition that is refused.
  EXPECT_EQ(Serve({{"Host", "127.0.0.1:49203"}, {"Host", "127.0.0.1:49203"}}), 403);
}

}  // namespace
}  // namespace qc::middleware
