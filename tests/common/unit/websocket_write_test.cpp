// Writes started on several WebSocket connections without waiting, as the broadcast fan-out
// does: they run side by side, keep their order per connection, and a client that takes nothing
// fails alone when its limit passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "common/http/server.h"
#include "support/http_client.h"

namespace qc::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WebSocketClient;

// Starts a write; its outcome arrives through the future.
std::future<Status> Start(WebSocket& ws, std::shared_ptr<const WebSocketFrame> frame, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<Status>>();
  auto outcome = done->get_future();
  ws.StartWrite(std::move(frame), limit, [done](Status status) { done->set_value(std::move(status)); });
  return outcome;
}

// The outcome, or a failure naming the wait when there is none within `limit`.
Status Outcome(std::future<Status>& outcome, std::chrono::milliseconds limit = 5s) {
  if (outcome.wait_for(limit) != std::future_status::ready) return Fail("no outcome within the wait");
  return outcome.get();
}

class WebSocketWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(engine_, ServerOptions{});
    ASSERT_TRUE(server_->Listen().has_value());
    engine_.Group("/").GET("/ws", [this](Context& c) {
      auto ws = c.UpgradeWebSocket();
      if (!ws) return;
      Hand(*ws);
      ReadOn(*ws);
    }, Runs::kInline);
    serving_ = std::async(std::launch::async, [this] { server_->Serve(); });
  }

  void TearDown() override {
    server_->Shutdown();
    EXPECT_EQ(serving_.wait_for(5s), std::future_status::ready);
    server_.reset();
  }

  // A client and the server's side of its connection.
  std::pair<std::unique_ptr<WebSocketClient>, std::shared_ptr<WebSocket>> Open(bool never_read = false) {
    testing::WebSocketOptions options;
    options.never_read = never_read;
    auto client = WebSocketClient::Connect("127.0.0.1", server_->bound_port(), "/ws", options);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    if (!client) return {};
    std::unique_lock lock(mutex_);
    if (!handed_.wait_for(lock, 5s, [&] { return !sockets_.empty(); })) return {};
    auto ws = sockets_.front();
    sockets_.pop_front();
    return {std::move(*client), ws};
  }

 private:
  // Keeps reading until either side ends the connection.
  static void ReadOn(const std::shared_ptr<WebSocket>& ws) {
    ws->StartRead([weak = std::weak_ptr(ws)](Result<WebSocket::Message> message) {
      if (auto ws = weak.lock(); ws && message) ReadOn(ws);
    });
  }

  void Hand(std::shared_ptr<WebSocket> ws) {
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(std::move(ws));
    }
    handed_.notify_all();
  }

  Engine engine_;
  std::unique_ptr<Server> server_;
  std::future<void> serving_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<std::shared_ptr<WebSocket>> sockets_;
};

TEST_F(WebSocketWriteTest, AStalledClientHoldsUpNobodyAndFailsAloneAtTheDeadline) {
  auto [stalled_client, stalled] = Open(/*never_read=*/true);
  auto [good_client, good] = Open();
  ASSERT_TRUE(stalled && good);

  // Far more than the socket buffers of a client that never reads can take.
  const auto huge = WebSocketFrame::Text(std::string(32 * 1024 * 1024, 'x'));
  const auto small = WebSocketFrame::Text("event");
  const auto start = Clock::now();
  const auto limit = 1500ms;
  auto stalled_write = Start(*stalled, huge, limit);  // started first, never finishes
  auto good_write = Start(*good, small, limit);

  auto received = good_client->ReadText(1s);
  ASSERT_TRUE(received.has_value()) << received.error().text;
  EXPECT_EQ(*received, "event");
  EXPECT_LT(Clock::now() - start, 1s) << "the good client waited for the stalled one";
  EXPECT_TRUE(Outcome(good_write).has_value());

  auto failed = Outcome(stalled_write);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "websocket write: i/o timeout");
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 2500ms);

  // The timed-out connection is closed; the good one goes on.
  auto late = Start(*stalled, small, 1s);
  EXPECT_FALSE(Outcome(late, 1s).has_value());
  EXPECT_TRUE(good->WriteText("after", 1s).has_value());
  auto after = good_client->ReadText(1s);
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(*after, "after");
}

TEST_F(WebSocketWriteTest, WritesStartedTogetherArriveInTheOrderTheyWereStarted) {
  auto [client, ws] = Open();
  ASSERT_TRUE(ws);
  std::vector<std::future<Status>> writes;
  for (int i = 0; i < 30; ++i) {
    // Sizes alternate around 4 KiB and cross the 126-byte and 64 KiB frame-length forms.
    std::string text = std::to_string(i) + std::string(i % 3 == 0 ? 5000 : i % 3 == 1 ? 10 : 70000, '.');
    writes.push_back(Start(*ws, WebSocketFrame::Text(text), 3s));
  }
  for (auto& write : writes) EXPECT_TRUE(Outcome(write).has_value());
  for (int i = 0; i < 30; ++i) {
    auto message = client->ReadText(2s);
    ASSERT_TRUE(message.has_value()) << i << ": " << message.error().text;
    EXPECT_EQ(message->substr(0, message->find('.')), std::to_string(i));
  }
}

TEST_F(WebSocketWriteTest, FramesWrittenToAllArriveInTheOrderOfTheCalls) {
  auto [first_client, first] = Open();
  auto [second_client, second] = Open();
  ASSERT_TRUE(first && second);
  std::atomic<int> failures = 0;
  for (int i = 0; i < 50; ++i) {
    WebSocket::StartWriteToAll({first, second}, WebSocketFrame::Text(std::to_string(i)), 3s,
                               [&](const std::shared_ptr<WebSocket>&, const Error&) { ++failures; });
  }
  for (auto* client : {first_client.get(), second_client.get()}) {
    for (int i = 0; i < 50; ++i) {
      auto message = client->ReadText(2s);
      ASSERT_TRUE(message.has_value()) << i << ": " << message.error().text;
      EXPECT_EQ(*message, std::to_string(i));
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qc::http
