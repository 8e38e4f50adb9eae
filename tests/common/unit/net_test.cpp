// TCP as the services use it on loopback: the port guard's listen probe and the line connection to
// OpenVPN's management interface, against plain sockets of the test.
#include "common/platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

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
