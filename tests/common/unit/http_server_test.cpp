#include "common/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/middleware/chain.h"
#include "support/http_client.h"
#include "support/os.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace qc::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using testing::WebSocketClient;

testing::WebSocketOptions WithOrigin(std::string origin) {
  testing::WebSocketOptions options;
  options.origin = std::move(origin);
  return options;
}

testing::WebSocketOptions NeverReading() {
  testing::WebSocketOptions options;
  options.never_read = true;
  return options;
}

// A first-in, first-out hand-over between server threads and the test's thread. One Put satisfies
// one Take, so it also works as a counting gate: four values in release_block_ let exactly four
// blocked handlers go.
template <class T>
class Mailbox {
 public:
  void Put(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    // Notified after the lock is released, so a woken taker does not run straight into a mutex
    // that is still held.
    changed_.notify_all();
  }
  // Waits for a value and removes it; nullopt means the limit passed with nothing there. The
  // default limit turns a missing event into a failed assertion instead of a test that hangs.
  std::optional<T> Take(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a value put earlier is taken at once, and a
    // spurious wake-up or another taker being faster only leads to more waiting.
    if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

// A real server on an ephemeral loopback port with the standard chain, short limits and
// routes that block, echo, and serve a WebSocket whose handler reports what it reads.
class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr int kMaxBlocking = 4;

  void SetUp() override {
    ::testing::internal::CaptureStdout();  // the request logger's lines are not the subject here
    ServerOptions options;
    options.port = 0;
    options.max_body_bytes = 1024;
    options.max_header_bytes = 2048;
    options.read_timeout = 500ms;
    options.idle_timeout = 300ms;
    options.max_connections = 8;
    options.max_blocking_handlers = kMaxBlocking;
    server_ = std::make_unique<Server>(engine_, options);
    ASSERT_TRUE(server_->Listen().has_value());
    port_ = server_->bound_port();
    ASSERT_NE(port_, 0);

    middleware::UseStandardChain(engine_, port_);
    RouterGroup root = engine_.Group("/");
    root.GET("/fast", [](Context& c) { c.Write(200, "text/plain", "fast"); }, Runs::kInline);
    root.GET("/block", [this](Context& c) {  // on the worker pool, the default
      entered_block_.Put(true);
      auto released = release_block_.Take(30s);
      c.Write(200, "text/plain", released ? "released" : "gave up");
    });
    root.POST("/echo", [](Context& c) { c.Write(200, "text/plain", c.request().body); }, Runs::kInline);
    auto round = [this](Context& c) {
      const auto thread = std::this_thread::get_id();
      const bool queued = AfterThisRound([this, thread] { rounds_.Put(std::this_thread::get_id() == thread); });
      c.Write(200, "text/plain", queued ? "queued" : "not queued");
    };
    root.GET("/round", round, Runs::kInline);
    root.GET("/round-on-pool", round);
    root.Group("/socket").GET("/ws", [this](Context& c) { ServeWebSocket(c); }, Runs::kInline);
    serving_ = std::async(std::launch::async, [this] { server_->Serve(); });
  }

  // The capture is ended once per test, here or in TakeStdout. GoogleTest allows one capture at a
  // time, so one left open would break the next SetUp.
  void TearDown() override {
    StopServer();
    if (!stdout_taken_) ::testing::internal::GetCapturedStdout();
  }

  // Shutdown makes Serve return, and only after that is the server destroyed, since the serving
  // thread is still inside it until then. A second call finds server_ null and does nothing, so a
  // test may stop the server early and leave TearDown as it is.
  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    EXPECT_EQ(serving_.wait_for(5s), std::future_status::ready) << "Serve returns after Shutdown";
    server_.reset();
  }

  // Call it after StopServer when the output must be complete: lines written later are not in the
  // returned text.
  std::string TakeStdout() {
    stdout_taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

  // Upgrades the connection, publishes the socket to the test and starts the reading. It returns
  // at once; the messages arrive later through the callback in ReadNext.
  void ServeWebSocket(Context& c) {
    auto ws = c.UpgradeWebSocket();
    if (!ws) {
      // No answer is written here: the upgrade itself has answered the client by now, with the 400
      // that WebSocketHandshakeRefusals reads.
      upgrade_errors_.Put(ws.error().text);
      return;
    }
    {
      // Inline handlers run on the loops' threads, and a server can have several, so two upgrades
      // may arrive here together.
      std::lock_guard lock(held_mutex_);
      held_.push_back(*ws);  // the handler's hold on its connection, as the service's client set
    }
    // Published before the read starts, so a test that has taken the socket cannot yet count on a
    // read being under way.
    sockets_.Put(*ws);
    ReadNext(*ws);
  }

  // Reads until the connection ends: every message to the inbox, the end to read_errors_. The
  // callback holds the WebSocket weakly: the connection owns its callback.
  void ReadNext(const std::shared_ptr<WebSocket>& socket) {
    socket->StartRead([this, weak = std::weak_ptr(socket)](Result<WebSocket::Message> message) {
      auto ws = weak.lock();
      // The socket is already gone, so there is nothing to close and no error is reported.
      if (!ws) return;
      if (!message) {
        // Closed before the error is reported: a test that has taken the error can rely on later
        // writes to this socket failing.
        ws->Close();
        read_errors_.Put(message.error().text);
        return;
      }
      // The message is handed on before the next read starts, which keeps the inbox in the order
      // of arrival.
      inbox_.Put(std::move(*message));
      ReadNext(ws);
    });
  }

  Result<testing::HttpResult> Get(std::string target, std::chrono::milliseconds timeout = 5s) {
    return testing::Request("GET", "127.0.0.1", port_, target, {}, {}, timeout);
  }

  // The Host line for hand-written requests. It names the fixture's port because the chain admits
  // no other, even when the request goes to a second server.
  std::string Header() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port_); }

  // Declared before server_, which is built over it, so that it is destroyed after it.
  Engine engine_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<void> serving_;
  Mailbox<bool> entered_block_;
  Mailbox<bool> release_block_;
  Mailbox<std::shared_ptr<WebSocket>> sockets_;
  Mailbox<WebSocket::Message> inbox_;
  Mailbox<std::string> upgrade_errors_;
  Mailbox<std::string> read_errors_;
  Mailbox<bool> rounds_;  // a task after the round ran, and on the thread that queued it
  std::mutex held_mutex_;
  // Keeps every upgraded socket alive until the fixture goes, even when a test drops what it took
  // from sockets_. Connections in these tests thus end by a close and not by the last reference
  // going away.
  std::vector<std::shared_ptr<WebSocket>> held_;
  bool stdout_taken_ = false;
};

TEST_F(HttpServerTest, BlockedHandlerHoldsUpNothingElseAndHasNoTimeLimit) {
  auto blocked = std::async(std::launch::async, [this] { return Get("/block", 10s); });
  // Once this returns the handler is running, so the quick request below really competes with a
  // blocked one.
  ASSERT_TRUE(entered_block_.Take());

  const auto start = Clock::now();
  auto fast = Get("/fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().text;
  EXPECT_EQ(fast->body, "fast");
  EXPECT_LT(Clock::now() - start, 1s);

  std::this_thread::sleep_for(700ms);  // longer than the read limit: running a handler has none
  release_block_.Put(true);
  auto answer = blocked.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "released");
  EXPECT_TRUE(answer->Header("Date").has_value());
  // "released" has 8 characters.
  EXPECT_EQ(answer->Header("Content-Length"), "8");
}

TEST_F(HttpServerTest, BlockedHandlersAllRunAtOnceUpToTheCapAndHoldUpNothingElse) {
  // Each blocked handler runs at once, none waiting for another; past the cap a request is
  // answered 503 at once, and the quick routes and WebSockets are served throughout.
  std::vector<std::future<Result<testing::HttpResult>>> blocked;
  for (int i = 0; i < kMaxBlocking; ++i) {
    blocked.push_back(std::async(std::launch::async, [this] { return Get("/block", 35s); }));
    ASSERT_TRUE(entered_block_.Take(2s)) << "blocked handler " << i << " did not start";
  }

  const auto start = Clock::now();
  auto refused = Get("/block");
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_EQ(refused->status, 503) << "blocking handlers are bounded";
  auto fast = Get("/fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().text;
  EXPECT_EQ(fast->body, "fast");
  auto client = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws");
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto ws = sockets_.Take();
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE((*ws)->WriteText("event", 1s));
  auto event = (*client)->ReadText(1s);
  ASSERT_TRUE(event.has_value()) << event.error().text;
  EXPECT_EQ(*event, "event");
  EXPECT_LT(Clock::now() - start, 2s);

  for (int i = 0; i < kMaxBlocking; ++i) release_block_.Put(true);
  for (auto& answer : blocked) {
    auto result = answer.get();
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->body, "released");
  }
}

TEST_F(HttpServerTest, ConnectionsCostNoThreads) {
  // A server of its own: the fixture's caps its connections at 8.
  ServerOptions options;
  options.port = 0;
  Server server(engine_, options);
  ASSERT_TRUE(server.Listen().has_value());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  const std::string host = fmt::format("127.0.0.1:{}", port_);  // the chain admits the fixture's port only
  const std::string request = "GET /fast HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // Linux lists one directory entry per thread of the process here, so this counts the test's own
  // threads as well as the server's.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };

  std::vector<std::unique_ptr<RawConnection>> connections;
  std::vector<std::unique_ptr<WebSocketClient>> clients;
  testing::WebSocketOptions ws_options;
  ws_options.host = host;
  // Opens count keep-alive connections and count WebSockets and leaves them all open. Each is used
  // or upgraded before the next is opened, so the server has really taken it on and it is not just
  // waiting in the listen backlog.
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto connection = RawConnection::Open("127.0.0.1", server.bound_port());
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE((*connection)->Send(request));
      auto answer = (*connection)->ReadResponse();
      ASSERT_TRUE(answer.has_value()) << answer.error().text;
      EXPECT_EQ(answer->body, "fast");
      connections.push_back(std::move(*connection));
      auto client = WebSocketClient::Connect("127.0.0.1", server.bound_port(), "/socket/ws", ws_options);
      ASSERT_TRUE(client.has_value()) << client.error().text;
      clients.push_back(std::move(*client));
    }
  };

  // A first batch brings up every thread the server will have, however slowly a busy machine
  // starts them; the second batch must add none.
  ASSERT_NO_FATAL_FAILURE(open(50));
  const auto before = threads();
  ASSERT_NO_FATAL_FAILURE(open(100));
  // At most as many: threads of earlier tests may still be ending.
  EXPECT_LE(threads(), before) << "100 more keep-alive connections and 100 more WebSockets";

  server.Shutdown();
  EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
}

// Serve's caller runs the first I/O loop; after Shutdown it returns, and the connections of every
// loop (the first takes a few dozen before the other takes new ones) are still served, while new
// ones are refused. The periodic
// task runs on a loop from Serve on, again and again.
TEST_F(HttpServerTest, ShutdownEndsServeButEveryLoopServesOnAndPeriodicTasksRun) {
  ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  Server server(engine_, options);
  // Incremented on a loop's thread and read on this one, hence atomic.
  std::atomic<int> ticks{0};
  server.Every(10ms, [&] { ++ticks; });
  ASSERT_TRUE(server.Listen().has_value());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  const std::string request = "GET /fast HTTP/1.1\r\nHost: " + fmt::format("127.0.0.1:{}", port_) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 80; ++i) {  // on both loops
    auto connection = RawConnection::Open("127.0.0.1", server.bound_port());
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE((*connection)->Send(request));
    auto answer = (*connection)->ReadResponse();
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    connections.push_back(std::move(*connection));
  }
  // Waits for the third tick or 5 s, whichever comes first, so a slow machine only makes the test
  // longer. Three ticks show that the task repeats.
  const auto waited = Clock::now();
  while (ticks < 3 && Clock::now() - waited < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks, 3);

  server.Shutdown();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready) << "Serve returns after Shutdown";
  for (auto& connection : connections) {
    ASSERT_TRUE(connection->Send(request));
    auto answer = connection->ReadResponse();
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->body, "fast");
  }
  // The listener is closed on its loop, just after Serve has returned.
  bool refused = false;
  // Tries for about a second, 50 times 20 ms, and stops at the first refusal.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !testing::RawRequest("127.0.0.1", server.bound_port(), request).has_value();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "the listener is closed";
}

TEST_F(HttpServerTest, BodyLimitAnswers413AndCloses) {
  // The limit is inclusive: 1024 bytes pass and 1025 do not.
  auto within = testing::Request("POST", "127.0.0.1", port_, "/echo", {}, std::string(1024, 'a'));
  ASSERT_TRUE(within.has_value()) << within.error().text;
  EXPECT_EQ(within->status, 200);
  EXPECT_EQ(within->body.size(), 1024u);

  auto over = testing::Request("POST", "127.0.0.1", port_, "/echo", {}, std::string(1025, 'a'));
  ASSERT_TRUE(over.has_value()) << over.error().text;
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->Header("Connection"), "close");

  // Refused on the announced length alone, with or without a body following.
  auto connection = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE((*connection)->Send("POST /echo HTTP/1.1\r\n" + Header() +
                                  "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n"));
  // The request asks for "100 Continue" first, yet the first answer read must be the 413, so the
  // client is never invited to send the body.
  auto refused = (*connection)->ReadResponse();
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_EQ(refused->status, 413);
  // The close matters as much as the status: body bytes sent after the refusal would otherwise be
  // read as the next request.
  EXPECT_TRUE((*connection)->ReadUntilClosed(2s).has_value());
}

TEST_F(HttpServerTest, MalformedOrOversizedHeadersAreRefused) {
  struct Case {
    std::string request;
    int status;
  };
  // The first three break the request line, a header line and a percent escape in the target. The
  // last is well formed, but its 4096-byte value exceeds the 2048 bytes allowed for headers, which
  // has a status of its own.
  for (const auto& test : std::vector<Case>{
           {"NOT HTTP AT ALL\r\n\r\n", 400},
           {"GET /fast HTTP/1.1\r\n" + Header() + "Bad Header Line\r\n\r\n", 400},
           {"GET /fast%zz HTTP/1.1\r\n" + Header() + "\r\n", 400},
           {"GET /fast HTTP/1.1\r\n" + Header() + "X-Big: " + std::string(4096, 'b') + "\r\n\r\n", 431}}) {
    auto answer = testing::RawRequest("127.0.0.1", port_, test.request);
    ASSERT_TRUE(answer.has_value()) << test.request.substr(0, 40) << ": " << answer.error().text;
    EXPECT_EQ(answer->status, test.status) << test.request.substr(0, 40);
  }
}

TEST_F(HttpServerTest, SlowSenderIsCutOffAfterTheReadLimit) {
  auto connection = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(connection.has_value());
  const auto start = Clock::now();
  ASSERT_TRUE((*connection)->Send("GET /fast HTTP/1.1\r\n"));
  // One header byte every 100 ms: steady progress does not extend the limit of the request.
  std::optional<Clock::duration> cut_after;
  for (int i = 0; i < 30 && !cut_after; ++i) {
    std::this_thread::sleep_for(100ms);
    // The first send after the server's close may still succeed, because TCP reports the reset
    // only afterwards. The cut can thus be noticed a step or two late, which the upper bound of
    // 1500 ms leaves room for.
    if (!(*connection)->Send("X", 1s)) cut_after = Clock::now() - start;
  }
  ASSERT_TRUE(cut_after.has_value()) << "the server never closed the connection";
  // A little under the 500 ms limit, because the clocks of the two sides do not start at the same
  // moment.
  EXPECT_GE(*cut_after, 450ms);
  EXPECT_LT(*cut_after, 1500ms);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsThenClosesWhenIdle) {
  auto connection = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(connection.has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*connection)->Send("GET /fast HTTP/1.1\r\n" + Header() + "\r\n"));
    auto answer = (*connection)->ReadResponse();
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->body, "fast");
  }
  ASSERT_TRUE((*connection)->Send("HEAD /fast HTTP/1.1\r\n" + Header() + "\r\n"));
  // An answer to HEAD may announce a length without sending a body, so the reader must be told not
  // to wait for one.
  auto head = (*connection)->ReadResponse(5s, /*to_head=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->status, 404) << "HEAD has no routes of its own";
  EXPECT_EQ(head->body, "");

  const auto idle_start = Clock::now();
  auto rest = (*connection)->ReadUntilClosed(2s);
  ASSERT_TRUE(rest.has_value()) << "an idle connection is closed after the idle limit";
  EXPECT_EQ(*rest, "") << "nothing follows the HEAD answer's headers";
  // The server's idle time starts when it has answered, slightly before idle_start is taken, so
  // the 300 ms limit can look shorter from here.
  EXPECT_GE(Clock::now() - idle_start, 250ms);
}

// Work once per round of a loop: queued only from a thread that runs a loop, and run there.
TEST_F(HttpServerTest, AfterThisRoundRunsOnTheLoopThatQueuedIt) {
  EXPECT_FALSE(AfterThisRound([] {})) << "the test's thread runs no loop";
  auto inline_answer = Get("/round");
  ASSERT_TRUE(inline_answer.has_value()) << inline_answer.error().text;
  EXPECT_EQ(inline_answer->body, "queued");
  // True means the task ran on the handler's own thread; nullopt would mean it never ran.
  EXPECT_EQ(rounds_.Take(), std::optional<bool>(true));
  auto pooled = Get("/round-on-pool");
  ASSERT_TRUE(pooled.has_value()) << pooled.error().text;
  EXPECT_EQ(pooled->body, "not queued");
}

// The request log goes out a round of the loop at a time: a burst of pipelined requests still
// gives every line, whole and once, by the time the server is gone.
TEST_F(HttpServerTest, RequestLinesOfARoundAreAllWrittenWhole) {
  constexpr int kRequests = 50;
  auto connection = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(connection.has_value());
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += "GET /fast HTTP/1.1\r\n" + Header() + "\r\n";
  // All requests go out before any answer is read, so the server can find many of them in one
  // round and their log lines gather there.
  ASSERT_TRUE((*connection)->Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    auto answer = (*connection)->ReadResponse();
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().text;
  }
  // Closes the client's end; the server is then stopped before the output is taken, so no line can
  // still be on its way.
  connection->reset();
  StopServer();

  std::istringstream out(TakeStdout());
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    // Every captured line must match from start to end, so two lines run together, a torn one or
    // stray output fails here, while the count finds lost or repeated ones.
    EXPECT_TRUE(line.starts_with("[HTTP] ") && line.find(" | 200 | ") != std::string::npos &&
                line.ends_with(" | 127.0.0.1 | GET /fast"))
        << line;
    ++lines;
  }
  EXPECT_EQ(lines, kRequests);
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  // WebSocket handlers hold their connection without any time limit.
  std::vector<std::unique_ptr<WebSocketClient>> held;
  for (int i = 0; i < 8; ++i) {
    auto client = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws");
    ASSERT_TRUE(client.has_value()) << client.error().text;
    held.push_back(std::move(*client));
    // Waits for the handler as well as the handshake, so all eight places are taken before the
    // extra client comes.
    ASSERT_TRUE(sockets_.Take().has_value());
  }
  auto extra = RawConnection::Open("127.0.0.1", port_);
  // Connecting still succeeds, since the system completes the TCP handshake by itself; being over
  // the cap shows only in the close that follows.
  ASSERT_TRUE(extra.has_value());
  const auto start = Clock::now();
  EXPECT_TRUE((*extra)->ReadUntilClosed(2s).has_value());
  EXPECT_LT(Clock::now() - start, 300ms) << "closed without waiting for the read limit";

  // Destroying the clients ends their connections, which the server notices a moment later, so the
  // loop below asks again until a place is free.
  held.clear();
  bool served = false;
  for (int i = 0; i < 40 && !served; ++i) {  // the handlers end as their clients go
    auto fast = Get("/fast", 1s);
    served = fast.has_value() && fast->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(HttpServerTest, ListenOnATakenPortFails) {
  ServerOptions options;
  options.port = port_;
  Server second(engine_, options);
  auto listened = second.Listen();
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().text,
            fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port_, testing::os::Texts().addressInUse));
}

#ifdef _WIN32
// Windows lets a socket with SO_REUSEADDR bind an address that is listened on, and so take its
// connections, unless the listener holds it exclusively.
bool ReusingBindSucceeds(uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(s);
  return bound;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(HttpServerTest, TheListenerHoldsItsAddressExclusively) {
  // Wine refuses such a bind whether the listener holds the address exclusively or not.
  if (UnderWine()) GTEST_SKIP() << "Wine cannot show an address taken over";
  EXPECT_FALSE(ReusingBindSucceeds(port_));
  // The same kind of socket on a port nobody holds binds: the refusal above is the listener's.
  auto free = testing::os::ListenOnLoopback();
  const uint16_t spare = free.Local().port;
  free.Reset();
  EXPECT_TRUE(ReusingBindSucceeds(spare));
}
#endif

TEST_F(HttpServerTest, WebSocketEchoThroughReadAndWriteTextFromAnotherThread) {
  auto client = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws", WithOrigin("http://localhost:3000"));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto ws = sockets_.Take();
  ASSERT_TRUE(ws.has_value());

  ASSERT_TRUE((*client)->SendText("hello"));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  ASSERT_TRUE((*client)->SendBinary(std::string("\x00\x01", 2)));
  auto text = inbox_.Take();
  auto binary = inbox_.Take();
  ASSERT_TRUE(text && binary);
  EXPECT_EQ(text->data, "hello");
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(binary->data, std::string("\x00\x01", 2));
  EXPECT_TRUE(binary->binary);

  // A read is waiting while this thread and another one write.
  const std::string large(5000, 'L');  // more than one write buffer
  auto other = std::async(std::launch::async, [&] { return (*ws)->WriteText("from another thread", 2s); });
  ASSERT_TRUE((*ws)->WriteText("echo:" + text->data, 2s));
  // Both small messages are written before the large one starts, but their order between
  // themselves is open, hence the multiset. What must hold is that each arrives whole, with no
  // frame mixed into another.
  ASSERT_TRUE(other.get());
  ASSERT_TRUE((*ws)->WriteText(large, 2s));
  std::multiset<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto message = (*client)->ReadText();
    ASSERT_TRUE(message.has_value()) << message.error().text;
    received.insert(*message);
  }
  EXPECT_EQ(received, (std::multiset<std::string>{"echo:hello", "from another thread", large}));
}

TEST_F(HttpServerTest, WebSocketHandshakeRefusals) {
  auto foreign = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws", WithOrigin("http://evil.example"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().text.find("HTTP status 403"), std::string::npos) << foreign.error().text;

  // Announces an upgrade in Connection but sends no Upgrade header, so it passes the origin check
  // and fails in the handshake itself.
  auto plain = testing::Request("GET", "127.0.0.1", port_, "/socket/ws", {{"Connection", "Upgrade"}});
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, "Bad Request\n");
  EXPECT_EQ(plain->Header("Access-Control-Allow-Origin"), "*");
  // The oldest error comes out first, so this also shows that the foreign origin left none: it was
  // turned away before the handler tried to upgrade.
  auto error = upgrade_errors_.Take();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error,
            "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
}

TEST_F(HttpServerTest, WriteTextToAClientThatNeverReadsFailsWithinTheLimit) {
  auto client = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws", NeverReading());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto ws = sockets_.Take();
  ASSERT_TRUE(ws.has_value());

  const std::string chunk(64 * 1024, 'x');
  const auto limit = 200ms;
  std::optional<Clock::duration> failed_after;
  // Up to 2000 chunks of 64 KiB, 125 MiB in all, far more than the buffers hold, so a write has to
  // stall well before the loop runs out.
  for (int i = 0; i < 2000 && !failed_after; ++i) {  // kernel buffers take a few MB at most
    const auto start = Clock::now();
    // Timed for each call, so failed_after covers only the write that stalled and not the ones
    // that filled the buffers.
    if (!(*ws)->WriteText(chunk, limit)) failed_after = Clock::now() - start;
  }
  ASSERT_TRUE(failed_after.has_value()) << "writes never stalled";
  EXPECT_GE(*failed_after, limit);
  EXPECT_LT(*failed_after, limit + 300ms);

  const auto start = Clock::now();
  EXPECT_FALSE((*ws)->WriteText("after the failure", 1s)) << "the connection is unusable";
  // Far below the 1 s it was allowed: a broken connection fails at once and does not use up the
  // limit again.
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_TRUE(read_errors_.Take().has_value()) << "the handler's Read ended with the connection";
}

// Each case ends a fresh connection in a different way and names the error the pending read must
// report. The error is taken within its own case, so none is left for the next.
TEST_F(HttpServerTest, ReadEndsWhenEitherSideCloses) {
  struct Case {
    std::string name;
    std::function<void(WebSocketClient&, WebSocket&)> close;
    std::string error;
  };
  for (const auto& test : std::vector<Case>{
           {"server Close", [](WebSocketClient&, WebSocket& ws) { ws.Close(); }, "use of closed network connection"},
           {"client close frame", [](WebSocketClient& client, WebSocket&) { (void)client.SendClose(1000); },
            "websocket: close 1000 (normal)"},
           {"client drops TCP", [](WebSocketClient& client, WebSocket&) { client.Close(); },
            "websocket: close 1006 (abnormal closure): unexpected EOF"}}) {
    auto client = WebSocketClient::Connect("127.0.0.1", port_, "/socket/ws");
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto ws = sockets_.Take();
    ASSERT_TRUE(ws.has_value());
    std::this_thread::sleep_for(50ms);  // let the handler block in Read

    const auto start = Clock::now();
    test.close(**client, **ws);
    auto error = read_errors_.Take(2s);
    ASSERT_TRUE(error.has_value()) << test.name;
    EXPECT_EQ(*error, test.error) << test.name;
    EXPECT_LT(Clock::now() - start, 1s) << test.name;
    EXPECT_FALSE((*ws)->WriteText("late", 1s)) << test.name;
    if (test.name == "server Close") {
      // The server's Close must reach the client too: its read ends with an error.
      EXPECT_FALSE((*client)->ReadText(2s).has_value());
    }
  }
}

}  // namespace
}  // namespace qc::http
