// The management-interface monitor against a scripted OpenVPN side on the management port: the
// dialogue, the mapping of state notifications, lines no real OpenVPN sends, and a port that
// never comes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "connection/support/session_sandbox.h"
#include "service/modules/openvpn/management_monitor.h"
#include "service/modules/state/state.h"
#include "support/fake_management_server.h"

using namespace qc::testing;
using namespace std::chrono_literals;
using qcs::modules::CurrentState;
using qcs::modules::MaxListenGuard;

namespace {

const std::string kRaise = qc::text::Fill(qc::commands::MetricShiftFormat, {"+"});
const std::string kTapPriority(qc::commands::TapPriority);
const std::string kFlush(qc::commands::FlushDNS);
const std::string kKill(qc::commands::KillOpenVPN);

const std::string kConnected = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7,1194,,";
const std::string kHold = ">HOLD:Waiting for hold release:0";

std::string Reconnecting(const std::string& reason) { return ">STATE:1700000001,RECONNECTING," + reason + ",,,,,"; }
std::string Notification(const std::string& name) { return ">STATE:1700000002," + name + ",,,,,,"; }

size_t CountConnected(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& line : lines) n += line.starts_with(">STATE:") && line.find(",CONNECTED") != std::string::npos;
  return n;
}

class Monitor : public ::testing::Test {
 protected:
  void TearDown() override {
    sandbox_.recorder().SetNote(nullptr);
    if (server_) server_->CloseClient();
    EXPECT_TRUE(WaitForMonitorEnd(15s)) << "the monitor still holds the listener slot";
    EXPECT_TRUE(sandbox_.WaitForFakesToEnd());
  }

  void StartServer() {
    auto server = FakeManagementServer::Start();
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  // As the launcher does: take the slot, then start the monitor.
  void StartMonitor() {
    ASSERT_TRUE(MaxListenGuard.try_acquire_for(5s)) << "the listener slot is taken";
    std::thread(qcs::modules::ListenOpenVPNManagementPort).detach();
  }

  // The monitor frees the slot as its very last step.
  static bool WaitForMonitorEnd(std::chrono::milliseconds limit) {
    if (!MaxListenGuard.try_acquire_for(limit)) return false;
    MaxListenGuard.release();
    return true;
  }

  void SendAll(const std::vector<std::string>& lines) {
    for (const auto& line : lines) ASSERT_TRUE(server_->SendLine(line)) << line.substr(0, 80);
  }

  SessionSandbox sandbox_;
  std::unique_ptr<FakeManagementServer> server_;
};

}  // namespace

TEST_F(Monitor, PortNeverUpGivesUpAfterTenAttempts) {
  qcs::modules::ChangeState("CONNECTING");
  sandbox_.Events(1);
  sandbox_.log().Clear();

  const auto start = std::chrono::steady_clock::now();
  StartMonitor();
  ASSERT_TRUE(WaitForMonitorEnd(20s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 11s);

  EXPECT_EQ(sandbox_.Events(3),
            (std::vector<std::string>{"STATE_CHANGED DISCONNECTED null null",
                                      "SEND_INFO 64002 success Successfully disconnected.",
                                      "SEND_INFO 64002 error Failed to Connect OpenVPN and OpenVPN Management Port"}));
  EXPECT_EQ(sandbox_.Calls(kKill), 1u);

  // Ten failed attempts, each followed by its retry note, then the final entry after the notice.
  auto entries = sandbox_.log().Entries();
  std::vector<std::string> trail;
  for (const auto& e : entries) {
    if (e.code == "64002") {
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_TRUE(e.msg.starts_with("openvpn management port connection errordial tcp ")) << e.msg;
      EXPECT_TRUE(e.msg.ends_with("connection refused")) << e.msg;
      trail.push_back("error");
    } else if (e.msg == "OpenVPN Management port still not up. Trying...") {
      EXPECT_EQ(e.code, "-----");
      trail.push_back("retry");
    } else if (e.code == "2" && e.msg.ends_with("Failed to Connect OpenVPN and OpenVPN Management Port")) {
      trail.push_back("notice");
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {"error", "retry"});
  expected.insert(expected.end(), {"notice", "error"});
  EXPECT_EQ(trail, expected);
}

TEST_F(Monitor, DialogueAndConnected) {
  StartServer();
  // The note is how many "status" commands had arrived when an event was taken.
  sandbox_.recorder().SetNote([this] {
    size_t n = 0;
    for (const auto& line : server_->Received()) n += line == "status";
    return std::to_string(n);
  });
  StartMonitor();
  ASSERT_TRUE(server_->WaitForClient());
  ASSERT_TRUE(server_->WaitForLine("hold release"));
  EXPECT_EQ(server_->Received(), (std::vector<std::string>{"state on", "hold release"}));

  // OpenVPN holds again after every restart of the session.
  SendAll({">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
           "SUCCESS: real-time state notification set to ON", kHold});
  ASSERT_TRUE(server_->WaitForLine("hold release", 2));

  SendAll({kConnected});
  ASSERT_TRUE(server_->WaitForLine("status"));
  auto events = sandbox_.recorder().WaitFor(1);
  ASSERT_EQ(Describe(events), std::vector<std::string>{"STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7"});
  EXPECT_EQ(events[0].note, "0") << "\"status\" goes out after the state change";
  const auto first = CurrentState();
  EXPECT_GT(first.ConnectionTime, 0);

  // The metric raise (shift, then TAP priority) and the DNS flush run in the background.
  ASSERT_TRUE(sandbox_.WaitForCalls(kTapPriority, 1));
  ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, 1));
  auto commands = sandbox_.fake().Commands();
  auto raise = std::find(commands.begin(), commands.end(), kRaise);
  EXPECT_LT(raise, std::find(commands.begin(), commands.end(), kTapPriority));

  // A second CONNECTED: new addresses, "status" and the background commands again, no event.
  sandbox_.recorder().Take();
  SendAll({">STATE:1700000100,CONNECTED,SUCCESS,10.8.0.7,203.0.113.8,1194,,"});
  ASSERT_TRUE(server_->WaitForLine("status", 2));
  ASSERT_TRUE(sandbox_.WaitForCalls(kTapPriority, 2));
  ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, 2));
  EXPECT_EQ(sandbox_.Calls(kRaise), 2u);
  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 300ms).empty());
  const auto second = CurrentState();
  EXPECT_EQ(second.State, "CONNECTED");
  EXPECT_EQ(second.LocalIP, "10.8.0.7");
  EXPECT_EQ(second.PublicIP, "203.0.113.8");
  EXPECT_EQ(second.ConnectionTime, first.ConnectionTime);

  // OpenVPN's end closes the connection: the session is over and the slot free.
  server_->CloseClient();
  ASSERT_TRUE(WaitForMonitorEnd(5s));
  EXPECT_EQ(sandbox_.Events(2),
            (std::vector<std::string>{"STATE_CHANGED DISCONNECTED null null",
                                      "SEND_INFO 64002 success Successfully disconnected."}));
  EXPECT_EQ(CurrentState().ConnectionTime, 0);
}

// Each row is one monitor run: the notifications OpenVPN sends, then the connection closes;
// the events are all that the desktop UI receives in that run.
TEST_F(Monitor, NotificationsDriveTheState) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const std::string junk("\x01\x02\x00\xff\xfe,,>STATE:\x80,\x81", 13);
  const std::vector<Row> rows = {
      {"the third RECONNECTING ends the session, CONNECTED in between or not",
       {Reconnecting("ping-restart"), kConnected, Reconnecting("ping-restart"), kConnected,
        Reconnecting("ping-restart")},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "STATE_CHANGED RECONNECTING 10.8.0.6 203.0.113.7", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "STATE_CHANGED DISCONNECTED null null", "SEND_INFO 64002 success Successfully disconnected."}},
      {"tls-error warns before it disconnects",
       {Notification("AUTH"), kConnected, Reconnecting("tls-error")},
       {"STATE_CHANGED CONNECTING null null", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "SEND_INFO 64003 warning TlS Error", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}},
      {"TCP_CONNECT reconnects, GET_CONFIG and AUTH connect, other names and EXITING",
       {Notification("TCP_CONNECT"), Notification("WAIT"), Notification("GET_CONFIG"), Notification("AUTH"),
        Notification("ASSIGN_IP"), kConnected, Notification("EXITING")},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTING null null",
        "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}},
      {"the connection closing disconnects",
       {kConnected},
       {"STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}},
      // Lines no OpenVPN sends: some are only logged, short notifications act without addresses.
      {"malformed lines",
       {">STATE:", ">STATE:1700000000", "1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7", "STATE:1,EXITING",
        junk, std::string(1 << 20, 'x'), ">STATE:1,RECONNECTING", ">STATE:1,CONNECTED"},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTED null null",
        "STATE_CHANGED DISCONNECTED null null", "SEND_INFO 64002 success Successfully disconnected."}},
  };
  StartServer();
  size_t holds = 0, connected = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    sandbox_.log().Clear();
    StartMonitor();
    ASSERT_TRUE(server_->WaitForClient(i + 1));
    // The hold at the end is released only once every line before it has been acted on.
    SendAll(row.lines);
    SendAll({kHold});
    holds += 2;
    ASSERT_TRUE(server_->WaitForLine("hold release", holds, 10s));
    connected += CountConnected(row.lines);
    ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, connected));
    ASSERT_TRUE(sandbox_.WaitForCalls(kTapPriority, connected));
    server_->CloseClient();
    ASSERT_TRUE(WaitForMonitorEnd(5s));

    EXPECT_EQ(sandbox_.Events(row.events.size()), row.events);
    // Every line is logged as it came, its line end included.
    auto entries = sandbox_.log().Entries();
    for (const auto& line : row.lines) {
      bool logged = std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) {
        return e.level == "INFO" && e.code == "%code%" && e.msg == "Output Line" + line + "\r\n";
      });
      EXPECT_TRUE(logged) << "not logged: " << ::testing::PrintToString(line.substr(0, 80));
    }
  }
  // Per run: "state on", a "hold release" at the start and one for the hold, "status" per CONNECTED.
  EXPECT_EQ(server_->Received().size(), rows.size() + holds + connected);
}
