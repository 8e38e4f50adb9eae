// TCP as the services use it on loopback: the port guard's listen probe and the line connection to
// OpenVPN's management interface, against plain sockets of the test.
#include "common/platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/os.h"

namespace qc::platform {
namespace {

using namespace std::chrono_literals;
namespace os = qc::testing::os;
using Clock = std::chrono::steady_clock;

struct Connected {
  os::Socket listener = os::ListenOnLoopback();
  std::unique_ptr<TcpConnection> ours;
  os::Socket theirs;

  Connected() {
    auto made = TcpConnection::Connect("127.0.0.1", listener.Local().port, 2000ms);
    if (made) ours = std::move(*made);
    theirs = os::Accept(listener);
  }
  bool Ready() const { return ours && theirs.Valid(); }
};

TEST(TcpConnection, TalksBothWaysNamesBothEndsAndSeesTheEnd) {
  Connected c;
  ASSERT_TRUE(c.Ready());
  ASSERT_TRUE(c.ours->Write(">INFO:hello\r\n"));
  EXPECT_EQ(os::ReceiveSome(c.theirs), ">INFO:hello\r\n");

  ASSERT_TRUE(os::SendAll(c.theirs, "ENTER PASSWORD:"));
  char buffer[64];
  auto n = c.ours->Read(buffer, sizeof buffer, 2000ms);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(std::string(buffer, *n), "ENTER PASSWORD:");

  auto local = c.ours->LocalEndpoint();
  auto remote = c.ours->RemoteEndpoint();
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(EndpointText(*local), EndpointText(c.theirs.Remote()));
  EXPECT_EQ(EndpointText(*remote), EndpointText(c.theirs.Local()));

  c.theirs.Reset();
  auto end = c.ours->Read(buffer, sizeof buffer, 2000ms);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(*end, 0u);
}

TEST(TcpConnection, ReadTimesOutAndShutdownWakesABlockedRead) {
  Connected c;
  ASSERT_TRUE(c.Ready());
  char buffer[16];
  const auto start = Clock::now();
  auto quiet = c.ours->Read(buffer, sizeof buffer, 100ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text, "read: i/o timeout");
  EXPECT_LT(Clock::now() - start, 2s);

  // Bytes that come while a read waits end the wait, long before its limit.
  auto waiting = std::async(std::launch::async, [&] { return c.ours->Read(buffer, sizeof buffer, 10s); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto sent = Clock::now();
  ASSERT_TRUE(os::SendAll(c.theirs, "late"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the read missed the bytes";
  auto late = waiting.get();
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(std::string(buffer, *late), "late");
  EXPECT_LT(Clock::now() - sent, 2s);

  // The monitor's reader blocks without a limit; calling the session off must free it.
  auto blocked = std::async(std::launch::async, [&] { return c.ours->Read(buffer, sizeof buffer); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  c.ours->Shutdown();
  const auto woke = blocked.wait_for(5s);
  if (woke != std::future_status::ready) os::SendAll(c.theirs, "x");  // frees the reader, so the test ends
  ASSERT_EQ(woke, std::future_status::ready) << "Shutdown left the read blocked";
  auto woken = blocked.get();
  EXPECT_TRUE(!woken || *woken == 0u);
}

TEST(TcpConnection, WriteWaitsForRoomWhileThePeerIsSlowToRead) {
  Connected c;
  ASSERT_TRUE(c.Ready());
  // Far more than both ends' buffers hold, so the write has to wait for the reader.
  std::string payload(32 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  auto written = std::async(std::launch::async, [&] {
    auto status = c.ours->Write(payload);
    c.ours->Shutdown();  // the end of the stream tells the reader below to stop, however it went
    return status;
  });
  auto read = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);  // the buffers fill meanwhile
    std::string received;
    for (std::string got; !(got = os::ReceiveSome(c.theirs, 1 << 16)).empty();) received += got;
    return received;
  });
  const bool ended = read.wait_for(30s) == std::future_status::ready;
  if (!ended) c.ours->Shutdown();  // frees the writer and, with the stream's end, the reader
  ASSERT_TRUE(ended) << "the write stalled";
  auto status = written.get();
  EXPECT_TRUE(status) << status.error().text;
  const std::string received = read.get();
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes arrived intact";
}

TEST(TcpConnection, DialFailuresNameTheAddress) {
  uint16_t port;
  {
    auto closed = os::ListenOnLoopback();
    ASSERT_TRUE(closed.Valid());
    port = closed.Local().port;
  }
  auto refused = TcpConnection::Connect("127.0.0.1", port, 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(ProbeListen, FreeAndTakenPorts) {
  auto taken = os::ListenOnLoopback();
  ASSERT_TRUE(taken.Valid());
  const uint16_t port = taken.Local().port;
  auto busy = ProbeListen("127.0.0.1", port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  taken.Reset();
  EXPECT_TRUE(ProbeListen("127.0.0.1", port)) << "the port is free once its listener is closed";
}

}  // namespace
}  // namespace qc::platform
