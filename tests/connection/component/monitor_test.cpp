// A session's management-interface monitor against a scripted OpenVPN side on the management
// port: the dialogue, the mapping of state notifications, lines no real OpenVPN sends, and a
// port that never comes up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "connection/support/sandbox_seams.h"
#include "connection/support/session_sandbox.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/session/machine_seams.h"
#include "service/modules/session/session_registry.h"
#include "service/modules/state/state.h"
#include "support/fake_management_server.h"

using namespace qc::testing;
using namespace std::chrono_literals;
using qcs::modules::CurrentState;

namespace {

const std::string kRaise = qc::text::Fill(qc::commands::MetricShiftFormat, {"+"});
const std::string kTapPriority(qc::commands::TapPriority);
const std::string kFlush(qc::commands::FlushDNS);
const std::string kKill(qc::commands::KillOpenVPN);

const std::string kConnected = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7,1194,,";
const std::string kHold = ">HOLD:Waiting for hold release:0";
const std::string kLower = qc::text::Fill(qc::commands::MetricShiftFormat, {"-"});
constexpr std::string_view kPassword = "management-pw";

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

  void StartServer(FakeManagementServer::Greeting greeting = FakeManagementServer::Greeting::kPasswordPrompt) {
    auto server = FakeManagementServer::Start(FakeManagementServer::kPort, greeting);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  // As the launch does once OpenVPN runs: a session in the slot, then its monitor.
  void StartMonitor() {
    ASSERT_TRUE(sessions_.WaitUntilFree(5s)) << "the session slot is taken";
    auto session = sessions_.Open();
    ASSERT_TRUE(session) << session.error().text;
    session_ = *session;
    ASSERT_TRUE(session_->StartMonitor(std::string(kPassword)));
  }

  // The session frees the slot as the very last step of its end.
  bool WaitForMonitorEnd(std::chrono::milliseconds limit) { return sessions_.WaitUntilFree(limit); }

  void SendAll(const std::vector<std::string>& lines) {
    for (const auto& line : lines) ASSERT_TRUE(server_->SendLine(line)) << line.substr(0, 80);
  }

  SessionSandbox sandbox_;
  std::unique_ptr<FakeManagementServer> server_;
  qcs::modules::SessionRegistry sessions_{qc::testing::SandboxSeams};
  std::shared_ptr<qcs::modules::VpnSession> session_;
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

// OpenVPN waits on its hold until the monitor is there, so the monitor must be there as soon as
// the port listens, not at its next one-second attempt.
TEST_F(Monitor, DialsAsSoonAsThePortListens) {
  StartMonitor();
  ASSERT_TRUE(sandbox_.log().WaitFor([](const std::vector<LogEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const LogEntry& e) { return e.msg == "OpenVPN Management port still not up. Trying..."; });
  }));
  std::this_thread::sleep_for(300ms);
  const auto listening = std::chrono::steady_clock::now();
  StartServer();
  ASSERT_TRUE(server_->WaitForClient());
  EXPECT_LT(std::chrono::steady_clock::now() - listening, 200ms);
  ASSERT_TRUE(server_->WaitForLine("hold release"));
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
  EXPECT_EQ(server_->Passwords(), std::vector<std::string>{std::string(kPassword)});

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

  // The metric raise, the TAP priority and the DNS flush, in the background.
  ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, 1));
  ASSERT_TRUE(sandbox_.WaitForCalls(kRaise, 1));
  ASSERT_TRUE(sandbox_.WaitForCalls(kTapPriority, 1));

  // A second CONNECTED: new addresses, "status" and a flush again, but no event and no second
  // raise: the metrics are raised once a session.
  sandbox_.recorder().Take();
  SendAll({">STATE:1700000100,CONNECTED,SUCCESS,10.8.0.7,203.0.113.8,1194,,"});
  ASSERT_TRUE(server_->WaitForLine("status", 2));
  ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, 2));
  EXPECT_EQ(sandbox_.Calls(kRaise), 1u);
  EXPECT_EQ(sandbox_.Calls(kTapPriority), 1u);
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
  // ... and the metrics it raised are lowered, once.
  ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(5s));
  EXPECT_EQ(sandbox_.Calls(kLower), 1u);
}

// Each row is one monitor run: the notifications OpenVPN sends, then the connection closes;
// the events are all that the desktop UI receives in that run.
TEST_F(Monitor, NotificationsDriveTheState) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    bool endsItself = false;  // the lines end the session: its end closes the channel
    std::string unterminated{};  // sent without a line end just before the connection closes
  };
  const std::string junk("\x01\x02\x00\xff\xfe,,>STATE:\x80,\x81", 13);
  const std::vector<Row> rows = {
      {"the third RECONNECTING ends the session, CONNECTED in between or not",
       {Reconnecting("ping-restart"), kConnected, Reconnecting("ping-restart"), kConnected,
        Reconnecting("ping-restart")},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "STATE_CHANGED RECONNECTING 10.8.0.6 203.0.113.7", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "STATE_CHANGED DISCONNECTED null null", "SEND_INFO 64002 success Successfully disconnected."}, true},
      {"tls-error warns before it disconnects",
       {Notification("AUTH"), kConnected, Reconnecting("tls-error")},
       {"STATE_CHANGED CONNECTING null null", "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7",
        "SEND_INFO 64003 warning TlS Error", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}, true},
      {"TCP_CONNECT reconnects, GET_CONFIG and AUTH connect, other names and EXITING",
       {Notification("TCP_CONNECT"), Notification("WAIT"), Notification("GET_CONFIG"), Notification("AUTH"),
        Notification("ASSIGN_IP"), kConnected, Notification("EXITING")},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTING null null",
        "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}, true},
      {"the connection closing disconnects",
       {kConnected},
       {"STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."}},
      {"a last line without its line end is not acted on",
       {kConnected},
       {"STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7", "STATE_CHANGED DISCONNECTED null null",
        "SEND_INFO 64002 success Successfully disconnected."},
       false,
       Reconnecting("ping-restart")},
      // Lines no OpenVPN sends: some are only logged, short notifications act without addresses.
      {"malformed lines",
       {">STATE:", ">STATE:1700000000", "1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7", "STATE:1,EXITING",
        junk, ">STATE:1,RECONNECTING", ">STATE:1,CONNECTED"},
       {"STATE_CHANGED RECONNECTING null null", "STATE_CHANGED CONNECTED null null",
        "STATE_CHANGED DISCONNECTED null null", "SEND_INFO 64002 success Successfully disconnected."}},
  };
  StartServer();
  size_t received = 0, holds = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    sandbox_.log().Clear();
    const size_t raisesBefore = sandbox_.Calls(kRaise), lowersBefore = sandbox_.Calls(kLower);
    StartMonitor();
    ASSERT_TRUE(server_->WaitForClient(i + 1));
    SendAll(row.lines);
    // "state on", a "hold release" at the start, "status" per CONNECTED, and one more "hold
    // release" for the hold at the end, which is released only once every line before it has
    // been acted on; a session that ended itself sends nothing after its end.
    received += 2 + CountConnected(row.lines);
    holds += 1;
    if (!row.endsItself) {
      SendAll({kHold});
      received += 1;
      holds += 1;
      ASSERT_TRUE(server_->WaitForLine("hold release", holds, 10s));
      if (!row.unterminated.empty()) {
        ASSERT_TRUE(server_->Send(row.unterminated));
      }
      server_->CloseClient();
    }
    ASSERT_TRUE(WaitForMonitorEnd(5s));
    // A session that came up raised the metrics once and lowered them once at its end.
    ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(5s));
    const size_t once = CountConnected(row.lines) > 0 ? 1 : 0;
    EXPECT_EQ(sandbox_.Calls(kRaise) - raisesBefore, once);
    EXPECT_EQ(sandbox_.Calls(kLower) - lowersBefore, once);

    EXPECT_EQ(sandbox_.Events(row.events.size()), row.events);
    // Every line is logged as it came, its line end included and control characters escaped.
    auto entries = sandbox_.log().Entries();
    for (const auto& line : row.lines) {
      bool logged = std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) {
        return e.level == "INFO" && e.code == "%code%" &&
               e.msg == "Output Line" + qc::text::EscapeControls(line) + "\r\n";
      });
      EXPECT_TRUE(logged) << "not logged: " << ::testing::PrintToString(line.substr(0, 80));
    }
  }
  EXPECT_EQ(server_->Received().size(), received);
}

// Whatever answers on the management port must be the OpenVPN that was started: a peer that
// never asks for the password is given up, and a monitor that waits anywhere ends at once
// when the session is called off (disconnect, stop).
TEST_F(Monitor, SilentPeerIsGivenUp) {
  StartServer(FakeManagementServer::Greeting::kSilent);
  qcs::modules::ChangeState("CONNECTING");
  sandbox_.Events(1);
  const auto start = std::chrono::steady_clock::now();
  StartMonitor();
  ASSERT_TRUE(server_->WaitForClient());
  ASSERT_TRUE(WaitForMonitorEnd(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(sandbox_.Events(3),
            (std::vector<std::string>{"STATE_CHANGED DISCONNECTED null null",
                                      "SEND_INFO 64002 success Successfully disconnected.",
                                      "SEND_INFO 64002 error Failed to Connect OpenVPN and OpenVPN Management Port"}));
  EXPECT_TRUE(server_->Received().empty()) << "nothing was sent to a peer that did not greet";
}

// Whoever holds the port must be the OpenVPN that ships beside the service, whatever it says.
TEST_F(Monitor, OtherProgramOnThePortIsGivenUp) {
  std::filesystem::remove(sandbox_.WorkDir() / "lib/win/openvpn/openvpn.exe");
  std::filesystem::create_symlink("/bin/true", sandbox_.WorkDir() / "lib/win/openvpn/openvpn.exe");
  StartServer();
  qcs::modules::ChangeState("CONNECTING");
  sandbox_.Events(1);
  StartMonitor();
  ASSERT_TRUE(server_->WaitForClient());
  ASSERT_TRUE(WaitForMonitorEnd(10s));
  EXPECT_EQ(sandbox_.Events(3).back(), "SEND_INFO 64002 error Failed to Connect OpenVPN and OpenVPN Management Port");
  EXPECT_TRUE(server_->Received().empty()) << "the monitor spoke to another program";
  EXPECT_TRUE(server_->Passwords().empty()) << "the password went to another program";
  const auto errors = sandbox_.log().WithCode("64002");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().msg.find("the management port is held by "), std::string::npos) << errors.back().msg;
}

// The service's own rule: the right program of the right account is not enough, the listener
// must be one of the processes the launch started. The fake OpenVPN here is the test process.
TEST_F(Monitor, AListenerTheLaunchDidNotStartIsGivenUp) {
  StartServer();
  qcs::modules::ChangeState("CONNECTING");
  sandbox_.Events(1);
  qcs::modules::SessionRegistry machine{qcs::modules::MachineSeams};
  auto session = machine.Open();
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE((*session)->StartMonitor(std::string(kPassword)));
  ASSERT_TRUE(server_->WaitForClient());
  ASSERT_TRUE(machine.WaitUntilFree(10s));
  EXPECT_EQ(sandbox_.Events(3).back(), "SEND_INFO 64002 error Failed to Connect OpenVPN and OpenVPN Management Port");
  EXPECT_TRUE(server_->Passwords().empty()) << "the password went to a process the launch did not start";
  const auto errors = sandbox_.log().WithCode("64002");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().msg.find("which this service did not start"), std::string::npos) << errors.back().msg;
}

TEST_F(Monitor, CalledOffSessionEndsAtOnce) {
  struct Row {
    const char* what;
    bool serve;  // a silent peer listens; otherwise nothing does and the monitor keeps dialling
  };
  for (const Row& row : {Row{"waiting for the greeting", true}, Row{"dialling a port that is not up", false}}) {
    SCOPED_TRACE(row.what);
    if (row.serve) StartServer(FakeManagementServer::Greeting::kSilent);
    StartMonitor();
    if (row.serve) ASSERT_TRUE(server_->WaitForClient());
    else ASSERT_TRUE(sandbox_.log().WaitFor([](const std::vector<LogEntry>& entries) {
      return std::any_of(entries.begin(), entries.end(),
                         [](const LogEntry& e) { return e.msg == "OpenVPN Management port still not up. Trying..."; });
    }));
    const auto start = std::chrono::steady_clock::now();
    session_->CallOff();
    ASSERT_TRUE(WaitForMonitorEnd(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    server_.reset();
  }
}

// A line that never ends is read in linear time and not kept: it is skipped with one entry and
// the lines after it are read as usual.
TEST_F(Monitor, EndlessLineIsSkipped) {
  StartServer();
  StartMonitor();
  ASSERT_TRUE(server_->WaitForLine("hold release"));
  const std::string huge(64u << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Send(huge));
  SendAll({"", kConnected});
  ASSERT_TRUE(server_->WaitForLine("status", 1, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const LogEntry skipped{"ERROR", "64002", fmt::format("management line of {} bytes skipped", huge.size() + 2)};
  EXPECT_EQ(sandbox_.log().WithCode("64002"), std::vector<LogEntry>{skipped});
  EXPECT_EQ(CurrentState().State, "CONNECTED");
}

// A flood of CONNECTED lines costs one raise and at most one worker per kind of command; no
// thread or command per line.
TEST_F(Monitor, ConnectedFloodUsesOneWorker) {
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  };
  StartServer();
  StartMonitor();
  ASSERT_TRUE(server_->WaitForLine("hold release"));
  const int before = threads();
  std::vector<std::string> flood(200, kConnected);
  SendAll(flood);
  int most = before;
  for (int i = 0; i < 1000 && !server_->WaitForLine("status", flood.size(), 10ms); ++i) most = std::max(most, threads());
  ASSERT_TRUE(server_->WaitForLine("status", flood.size(), 0ms));
  ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(10s));
  // One for the metric shifts, one for the TAP priority, one for the flushes.
  EXPECT_LE(most, before + 3) << "more than one worker thread per kind of command";
  EXPECT_EQ(sandbox_.Calls(kRaise), 1u);
  EXPECT_EQ(sandbox_.Calls(kTapPriority), 1u);
  EXPECT_LT(sandbox_.Calls(kFlush), flood.size());
}
