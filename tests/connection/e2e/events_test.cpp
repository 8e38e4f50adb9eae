// The state route and the WebSocket event stream of the real executable, with real clients.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "connection/support/running_service.h"
#include "support/http_client.h"

using namespace qc::testing;
using namespace std::chrono_literals;

namespace {

const char* kInitialState = R"({"state":"DISCONNECTED","type":"","local_ip":null,"public_ip":null,"connection_time":0})";

class Events : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.process().Log(); }

  std::unique_ptr<WebSocketClient> Client(const WebSocketOptions& options = {}) {
    auto c = WebSocketClient::Connect("127.0.0.1", kServicePort, "/socket/ws", options);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? std::move(*c) : nullptr;
  }

  // Reads until a message other than the periodic state event arrives.
  static qc::Result<std::string> ReadNonState(WebSocketClient& c, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return qc::Fail("nothing but state events");
      auto m = c.ReadText(left);
      if (!m || m->find("STATE_CHANGED") == std::string::npos) return m;
    }
  }

  RunningService service_;
};

}  // namespace

TEST_F(Events, StateRouteAnswersTheInitialRecord) {
  auto r = Request("GET", "127.0.0.1", kServicePort, "/vpn/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(R"({"status":true,"message":{"code":"50003","description":"State process has been successful."},"results":)") +
                         kInitialState + "}");
}

TEST_F(Events, PeriodicStateEventArrivesInTheDoubleEncodedForm) {
  auto c = Client();
  ASSERT_TRUE(c);
  auto m = c->ReadText(11s);
  ASSERT_TRUE(m) << m.error().text;
  std::string inner = std::string(R"({"event":"STATE_CHANGED","payload":)") + kInitialState + "}";
  EXPECT_EQ(*m, nlohmann::json(inner).dump() + "\n");
}

TEST_F(Events, ClientStringReachesEveryClientIncludingItself) {
  auto a = Client();
  auto b = Client();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendText(R"("<b>&hello")"));
  const std::string wire = "\"\\u003cb\\u003e\\u0026hello\"\n";
  for (auto* c : {a.get(), b.get()}) {
    auto m = ReadNonState(*c);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(*m, wire);
  }
  ASSERT_TRUE(b->SendBinary("null"));  // null is taken as the empty string
  auto m = ReadNonState(*a);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "\"\"\n");
}

// Clients cost no threads: the I/O threads serve them all, a broadcast is queued from the
// sender's thread, and the state repeat runs on a timer. Counted once every client has the
// broadcast, so nothing depends on timing.
TEST_F(Events, ManyClientsAndABroadcastAddNoThreads) {
  const auto threads = [pid = service_.process().pid()] {
    return std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid)),
                         std::filesystem::directory_iterator());
  };
  auto first = Client();
  ASSERT_TRUE(first);
  const auto before = threads();
  std::vector<std::unique_ptr<WebSocketClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(clients.back()) << i;
  }
  ASSERT_TRUE(first->SendText(R"("to all")"));
  for (auto& c : clients) {
    auto m = ReadNonState(*c);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(*m, "\"to all\"\n");
  }
  EXPECT_LE(threads(), before) << "200 clients and a broadcast to them";
  // The engine's budget: the I/O threads (one per core, at most 4, Serve's caller among them) and
  // the worker pool of 8; the process's main thread waits for the stop signal.
  const long io_threads = std::clamp<long>(std::thread::hardware_concurrency(), 1, 4);
  EXPECT_LE(threads(), io_threads + 8);
}

TEST_F(Events, ABadMessageEndsOnlyItsOwnConnection) {
  for (std::string bad : {R"({"a":1})", "42", "not json"}) {
    auto good = Client();
    auto sender = Client();
    ASSERT_TRUE(good && sender);
    ASSERT_TRUE(sender->SendText(bad));
    auto closed = ReadNonState(*sender, 3s);
    EXPECT_FALSE(closed) << bad << ": the sender's connection should end";
    ASSERT_TRUE(good->SendText(R"("still here")"));
    auto m = ReadNonState(*good);
    ASSERT_TRUE(m) << bad;
    EXPECT_EQ(*m, "\"still here\"\n");
  }
}

TEST_F(Events, AClientThatNeverReadsIsDroppedWithoutStallingOthers) {
  WebSocketOptions never_reads;
  never_reads.never_read = true;
  auto stalled = Client(never_reads);
  auto good = Client();
  ASSERT_TRUE(stalled && good);
  // Messages near the size limit fill the stalled client's socket buffers and then its queue;
  // the fan-out must go on.
  const std::string big = "\"" + std::string(60 * 1024, 'x') + "\"";
  auto started = std::chrono::steady_clock::now();
  bool dropped = false;
  for (int i = 0; i < 400 && !dropped; ++i) {
    ASSERT_TRUE(good->SendText(big, 10s)) << i;
    auto m = ReadNonState(*good, 10s);
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().text;
    dropped = service_.process().Log().find("41001 -*- Websocket write error:") != std::string::npos;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(service_.process().WaitForLog("[ERROR] -*- 41001 -*- Websocket write error:", 10s));
  ASSERT_TRUE(good->SendText(R"("after")"));
  auto m = ReadNonState(*good, 3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "\"after\"\n");
}

TEST_F(Events, AnOversizedMessageClosesOnlyItsSenderWith1009) {
  auto sender = Client();
  auto other = Client();
  ASSERT_TRUE(sender && other);
  // The sender may see its connection end before all of the message is out.
  (void)sender->SendText("\"" + std::string(1024 * 1024, 'x') + "\"", 10s);
  auto closed = ReadNonState(*sender, 5s);
  EXPECT_FALSE(closed) << "the sender's connection should end";
  EXPECT_EQ(sender->close_code(), 1009);

  ASSERT_TRUE(other->SendText(R"("still here")"));
  auto m = ReadNonState(*other);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(*m, "\"still here\"\n");
  // Just under the limit still goes through.
  const std::string largest = "\"" + std::string(64 * 1024 - 2, 'y') + "\"";
  ASSERT_TRUE(other->SendText(largest));
  auto echoed = ReadNonState(*other);
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_EQ(echoed->size(), largest.size() + 1);
}

TEST_F(Events, HandshakeFromAForeignOriginIsRefused) {
  WebSocketOptions foreign;
  foreign.origin = "https://evil.example";
  auto c = WebSocketClient::Connect("127.0.0.1", kServicePort, "/socket/ws", foreign);
  EXPECT_FALSE(c);
  auto plain = Request("GET", "127.0.0.1", kServicePort, "/socket/ws");  // not a WebSocket handshake
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_TRUE(service_.process().WaitForLog("[ERROR] -*- 40001 -*- Websocket upgrade has failed."));
}
