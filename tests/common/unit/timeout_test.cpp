// The time-limit wrapper in the service's chain: the handler's own answer in time, Recovery's
// 500 when it throws, 408 at the limit with the chain's headers, the late handler's writes
// dropped, every handler run even after its 408, and the bounds on the threads it takes.
#include "common/middleware/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http/router.h"
#include "common/middleware/cors.h"
#include "common/middleware/recovery.h"
#include "common/middleware/security.h"

namespace qc::middleware {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kChainHeaders = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods", "X-XSS-Protection", "Strict-Transport-Security", "X-Frame-Options",
    "X-Content-Type-Options", "Content-Security-Policy", "X-Permitted-Cross-Domain-Policies", "Referrer-Policy",
    "Feature-Policy"};
constexpr auto kLimit = 200ms;

size_t Count(const http::Headers& headers, std::string_view name) {
  size_t n = 0;
  for (const auto& field : headers.all()) n += field.name == name ? 1 : 0;
  return n;
}

// What a handler sees and does, shared with the test (the handler may outlive its request).
struct Probe {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  std::string path_seen_at_end;  // written before `finished`
};

// The standard chain's answering steps in front of routes wrapped with a short limit.
class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Use(Recovery([this](std::string_view line) { failures_.emplace_back(line); }));
    engine_.Use(CORS());
    engine_.Use(Security());
  }

  std::unique_ptr<http::Context> Serve(std::string path) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = std::move(path);
    auto c = std::make_unique<http::Context>(std::move(request));
    engine_.ServeHTTP(*c);
    return c;
  }

  http::Engine engine_;
  std::vector<std::string> failures_;
};

TEST_F(TimeoutTest, HandlerInTimeAnswersWithItsHeadersAfterTheChains) {
  engine_.root().GET("/quick", Timeout(kLimit, [](http::Context& c) {
    // It sees the headers the chain set, as it would without the wrapper.
    c.response().headers.Set("X-Saw-Cors", c.response().headers.Has("Access-Control-Allow-Origin") ? "yes" : "no");
    c.response().headers.Set("Access-Control-Allow-Origin", "http://127.0.0.1");
    c.Write(201, "application/json; charset=utf-8", R"({"ok":true})");
  }));
  auto c = Serve("/quick");
  EXPECT_EQ(c->response().status, 201);
  EXPECT_EQ(c->response().body, R"({"ok":true})");
  EXPECT_EQ(c->response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(c->response().headers.Get("X-Saw-Cors"), "yes");
  EXPECT_EQ(c->response().headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1");
  for (const auto& name : kChainHeaders) EXPECT_EQ(Count(c->response().headers, name), 1u) << name;
  EXPECT_TRUE(failures_.empty());
}

TEST_F(TimeoutTest, HandlerThatThrowsAnswers500WithAnEmptyBody) {
  engine_.root().GET("/throws", Timeout(kLimit, [](http::Context&) -> void { throw std::runtime_error("boom"); }));
  engine_.root().GET("/writes-then-throws", Timeout(kLimit, [](http::Context& c) {
    c.response().headers.Set("X-Partial", "1");
    c.Write(202, "text/plain", "partial");
    throw std::runtime_error("late boom");
  }));
  for (const auto& [path, what] : std::vector<std::pair<std::string, std::string>>{{"/throws", "boom"},
                                                                                 {"/writes-then-throws", "late boom"}}) {
    failures_.clear();
    auto c = Serve(path);
    EXPECT_EQ(c->response().status, 500) << path;
    EXPECT_EQ(c->response().body, "") << path;
    EXPECT_FALSE(c->response().headers.Has("X-Partial")) << path;
    EXPECT_TRUE(c->response().headers.Has("Access-Control-Allow-Origin")) << path;
    ASSERT_EQ(failures_.size(), 1u) << path;
    EXPECT_NE(failures_[0].find(what), std::string::npos) << failures_[0];
  }
}

TEST_F(TimeoutTest, LimitAnswers408AtOnceAndTheLateHandlerWritesOnItsOwnData) {
  auto probe = std::make_shared<Probe>();
  engine_.root().GET("/slow", Timeout(kLimit, [probe](http::Context& c) {
    ++probe->started;
    probe->released.wait_for(10s);
    c.response().headers.Set("X-Late", "1");
    c.Write(200, "application/json", "late");
    probe->path_seen_at_end = c.request().path;
    probe->finished = true;
  }));

  const auto started = Clock::now();
  auto c = Serve("/slow");
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, kLimit);
  EXPECT_LT(elapsed, 2s);
  const http::Response answer = c->response();
  c.reset();  // the request is over; the handler must not need its context

  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, "Request Timeout");
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  for (const auto& name : kChainHeaders) EXPECT_EQ(Count(answer.headers, name), 1u) << name;
  EXPECT_FALSE(answer.headers.Has("X-Late"));
  EXPECT_FALSE(probe->finished);

  probe->release.set_value();
  const auto deadline = Clock::now() + 5s;
  while (!probe->finished && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(probe->finished);
  EXPECT_EQ(probe->path_seen_at_end, "/slow");
  EXPECT_EQ(probe->started, 1);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(TimeoutTest, HandlersTakeBoundedThreadsAndNoneWaitsForOne) {
  // One thread: a hung handler holds it, and the next request is answered 503 at once instead
  // of waiting behind it; once the thread is free, requests are served again.
  auto probe = std::make_shared<Probe>();
  engine_.root().GET("/hangs", Timeout(
                                   kLimit,
                                   [probe](http::Context& c) {
                                     ++probe->started;
                                     probe->released.wait_for(10s);
                                     c.Write(200, "text/plain", "done");
                                   },
                                   TimeoutOptions{.threads = 1}));

  EXPECT_EQ(Serve("/hangs")->response().status, 408);  // holds the one thread
  const auto started = Clock::now();
  auto refused = Serve("/hangs");
  EXPECT_LT(Clock::now() - started, kLimit);
  EXPECT_EQ(refused->response().status, 503);
  EXPECT_EQ(refused->response().body, "Service Unavailable");
  EXPECT_TRUE(refused->response().headers.Has("Access-Control-Allow-Origin"));

  probe->release.set_value();
  std::unique_ptr<http::Context> after;
  const auto deadline = Clock::now() + 5s;
  do {
    after = Serve("/hangs");
  } while (after->response().status == 503 && Clock::now() < deadline);
  EXPECT_EQ(after->response().status, 200);
  EXPECT_EQ(after->response().body, "done");
  EXPECT_EQ(probe->started, 2);
}

TEST_F(TimeoutTest, HandlerRunsEvenWhenTheLimitPassedBeforeItStarted) {
  // With no time at all every answer is 408, while the handlers are held back from their work;
  // the work asked for is done all the same once they may go on, once per request.
  constexpr int kRequests = 20;
  auto probe = std::make_shared<Probe>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  engine_.root().GET("/instant", Timeout(0ms, [probe, ran](http::Context& c) {
    probe->released.wait();
    ++*ran;
    c.Write(200, "text/plain", "done");
  }));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(Serve("/instant")->response().status, 408);
  EXPECT_EQ(*ran, 0);
  probe->release.set_value();
  const auto deadline = Clock::now() + 5s;
  while (*ran < kRequests && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*ran, kRequests);
}

}  // namespace
}  // namespace qc::middleware
