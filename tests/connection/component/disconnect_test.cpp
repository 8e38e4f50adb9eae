// Disconnect and restart through their handlers, and the metric and DNS commands with their
// failures, all against the scripted powershell.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/http/http.h"
#include "common/http/server.h"
#include "connection/support/sandbox_seams.h"
#include "connection/support/session_sandbox.h"
#include "service/config/constants/constants.h"
#include "service/controllers/general/general.h"
#include "service/controllers/vpn/vpn.h"
#include "service/modules/openvpn/network_commands.h"
#include "service/modules/openvpn/openvpn.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/session/machine_seams.h"
#include "service/modules/session/session_registry.h"
#include "service/modules/state/state.h"
#include "service/router.h"
#include "support/fake_management_server.h"
#include "support/http_client.h"

using namespace qc::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using qcs::modules::CurrentState;

namespace {

const std::string kKill(qc::commands::KillOpenVPN);
// Raising and lowering share one command format and differ in the sign put into it.
const std::string kRaise = qc::text::Fill(qc::commands::MetricShiftFormat, {"+"});
const std::string kLower = qc::text::Fill(qc::commands::MetricShiftFormat, {"-"});
const std::string kTapPriority(qc::commands::TapPriority);
const std::string kFlush(qc::commands::FlushDNS);

struct Answer {
  int status = 0;
  json body;
};

// Calls the handler directly with a GET request, without a server in between. Parsing does not
// throw: a body that is not JSON becomes a discarded value, so the caller's comparison fails
// instead of the test ending in an exception.
Answer Get(const std::string& path, const std::function<void(qc::http::Context&)>& handler) {
  qc::http::Request request;
  request.method = "GET";
  request.target = request.path = path;
  qc::http::Context c(std::move(request));
  handler(c);
  return {c.response().status, json::parse(c.response().body, nullptr, false)};
}

// Builds the body of a successful answer, in which "results" is present and null. The inner pairs
// that begin with a string turn into JSON objects.
json Success(const std::string& code, const std::string& description) {
  return {{"status", true}, {"message", {{"code", code}, {"description", description}}}, {"results", nullptr}};
}

// The machine commands the fake ran, without the user and disk queries.
std::vector<std::string> MachineCommands(const FakePowershell& fake) {
  std::vector<std::string> commands;
  for (auto& c : fake.Commands())
    if (c != qc::commands::ConsoleUserProfile && c != qc::commands::SystemDisk) commands.push_back(std::move(c));
  return commands;
}

class Disconnect : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(sandbox_.WaitForFakesToEnd()); }

  SessionSandbox sandbox_;
  qcs::modules::SessionRegistry sessions_{qc::testing::SandboxSeams};
  // The handlers as the router binds them.
  const std::function<void(qc::http::Context&)> disconnect_ = [this](qc::http::Context& c) {
    qcs::controllers::vpn::Disconnect(c, sessions_);
  };
  const std::function<void(qc::http::Context&)> restart_ = [this](qc::http::Context& c) {
    qcs::controllers::general::Restart(c, sessions_);
  };
};

}  // namespace

TEST_F(Disconnect, WhileDisconnectedStillCleansUp) {
  qcs::modules::ChangeLocalIP("10.8.0.6");  // a silent change still clears the addresses
  const auto start = std::chrono::steady_clock::now();
  Answer got = Get("/vpn/disconnect", disconnect_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, Success("60008", "Disconnecting from VPN has been successful."));
  // Nothing raised the metrics, so nothing lowers them: only the kill and the flush run.
  EXPECT_EQ(MachineCommands(sandbox_.fake()), (std::vector<std::string>{kKill, kFlush}));
  auto calls = sandbox_.fake().Calls();
  auto kill = std::find_if(calls.begin(), calls.end(), [](const FakeCall& c) { return c.command == kKill; });
  EXPECT_TRUE(kill->cwd.ends_with("/service-folder/lib/win/openvpn")) << kill->cwd;

  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 300ms).empty()) << "no event for a change to the same state";
  EXPECT_EQ(CurrentState().LocalIP, std::nullopt);
  const auto entries = sandbox_.log().Entries();
  auto has = [&](const LogEntry& e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  EXPECT_TRUE(has({"INFO", "60008", "Disconnecting from VPN has been successful."}));
  EXPECT_TRUE(has({"INFO", "%code%", "Dns flush completed"}));
  EXPECT_TRUE(sandbox_.log().WithCode("62009").empty());
}

// The service's own routes on a server of default options: device and TAP queries hung in
// their commands, more of them than the threads that once served every blocking route, keep
// no disconnect from starting.
TEST_F(Disconnect, AnswersAtOnceWhileEightDeviceAndTapQueriesHang) {
  const FakeReply hung{.stdoutText = "10.0.19045\r\n", .delayMs = 4000};
  sandbox_.fake().On(qc::commands::WindowsVersion, hung).On(qc::commands::ListTapAdapters, hung);
  qc::http::Engine engine;
  qcs::router::Setup(engine, sessions_);
  qc::http::Server server(engine, qc::http::ServerOptions{});
  ASSERT_TRUE(server.Listen().has_value());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  const std::shared_ptr<void> shutdown(nullptr, [&](void*) { server.Shutdown(); });  // before `serving` waits
  const std::vector<qc::http::Header> host = {{"Host", fmt::format("127.0.0.1:{}", qcs::constants::PortNumber)}};
  auto get = [&](std::string target, std::chrono::milliseconds limit) {
    return qc::testing::Request("GET", "127.0.0.1", server.bound_port(), target, host, {}, limit);
  };

  std::vector<std::future<qc::Result<HttpResult>>> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(std::async(std::launch::async, [&] { return get("/device/info", 20s); }));
    hanging.push_back(std::async(std::launch::async, [&] { return get("/network/tap-interface/check", 20s); }));
  }
  ASSERT_TRUE(sandbox_.WaitForCalls(qc::commands::WindowsVersion, 4));
  ASSERT_TRUE(sandbox_.WaitForCalls(qc::commands::ListTapAdapters, 4));

  const auto start = std::chrono::steady_clock::now();
  auto disconnect = get("/vpn/disconnect", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(disconnect) << disconnect.error().text;
  EXPECT_EQ(disconnect->status, 200);
  EXPECT_EQ(json::parse(disconnect->body, nullptr, false), Success("60008", "Disconnecting from VPN has been successful."));

  for (auto& answer : hanging) {
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_NE(got->status, 503);
  }
}

TEST_F(Disconnect, PortStillUpKillsAgain) {
  auto server = FakeManagementServer::Start();
  ASSERT_TRUE(server) << server.error().text;
  Answer got = Get("/vpn/disconnect", disconnect_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ((*server)->Accepted(), 1u) << "the probe reached the port";
  EXPECT_EQ(sandbox_.Calls(kKill), 2u);
  EXPECT_EQ(sandbox_.log().WithCode("62009"),
            (std::vector<LogEntry>{
                {"ERROR", "62009", "openvpn disconnect failed :7505 port still up. Tried to kill openvpn again"}}));
}

// The metrics a session raised are lowered by the disconnect that ends it, once: a second
// disconnect lowers nothing, so repeated disconnects cannot drift them.
TEST_F(Disconnect, LowersWhatTheSessionRaisedOnce) {
  const std::string raise = qc::text::Fill(qc::commands::MetricShiftFormat, {"+"});
  qcs::modules::TunnelUp();
  ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(5s));
  ASSERT_EQ(sandbox_.Calls(raise), 1u);
  for (int i = 0; i < 2; ++i) Get("/vpn/disconnect", disconnect_);
  ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(5s));
  EXPECT_EQ(sandbox_.Calls(kLower), 1u);
  EXPECT_EQ(sandbox_.Calls(kFlush), 3u) << "the raise's flush and one per disconnect";
}

// The metric shifts, the TAP priority and the DNS flush run on workers of their own: a shift
// that hangs holds up neither the flush nor the disconnect that waits for it, and its time
// limit ends it.
TEST_F(Disconnect, HungMetricCommandHoldsUpNothingElse) {
  sandbox_.fake().On(kRaise, FakeReply{.delayMs = 120'000});
  qcs::modules::TunnelUp();
  ASSERT_TRUE(sandbox_.WaitForCalls(kRaise, 1));
  ASSERT_TRUE(sandbox_.WaitForCalls(kTapPriority, 1)) << "the TAP priority waited for the shift";
  ASSERT_TRUE(sandbox_.WaitForCalls(kFlush, 1)) << "the flush waited for the shift";
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Answer got = Get("/vpn/disconnect", disconnect_);
    EXPECT_EQ(got.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "disconnect " << i << " waited for the shift";
    EXPECT_EQ(sandbox_.Calls(kFlush), 2u + i);
  }
  EXPECT_EQ(sandbox_.Calls(kLower), 0u) << "the lowering waits for the raise it undoes";
  // Ends the hung raise the way its time limit would, then the lowering follows, once.
  for (const FakeCall& call : sandbox_.fake().Calls())
    if (call.command == kRaise) ::kill(static_cast<pid_t>(-call.pid), SIGKILL);
  ASSERT_TRUE(sandbox_.WaitForCalls(kLower, 1));
  ASSERT_TRUE(qcs::modules::WaitForNetworkTuning(10s));
  EXPECT_EQ(sandbox_.Calls(kLower), 1u);
}

// Restart drops only a session that is coming up or up; the event and its notice go out before
// the answer.
TEST_F(Disconnect, RestartInEachState) {
  struct Row {
    const char* state;
    bool disconnects;
  };
  const Row rows[] = {{"CONNECTING", true}, {"CONNECTED", true}, {"RECONNECTING", false}, {"DISCONNECTED", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    qcs::modules::ResetStateForTesting();
    qcs::modules::ChangeLocalIP("10.8.0.6");
    qcs::modules::ChangePublicIP("203.0.113.7");
    qcs::modules::ChangeState(row.state);
    sandbox_.Events(std::string(row.state) == "DISCONNECTED" ? 0 : 1);
    sandbox_.log().Clear();
    const size_t callsBefore = MachineCommands(sandbox_.fake()).size();

    Answer got = Get("/restart", restart_);
    auto events = sandbox_.Events(row.disconnects ? 2 : 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, Success("20001", "Service has been successfully restarted."));
    if (row.disconnects) {
      EXPECT_EQ(events, (std::vector<std::string>{"STATE_CHANGED DISCONNECTED null null",
                                                  "SEND_INFO 64002 success Successfully disconnected."}));
      // The event ("1") and the notice ("2") were handed over before the answer was logged.
      std::vector<std::string> codes;
      for (const auto& e : sandbox_.log().Entries())
        if (e.code == "1" || e.code == "2" || e.code == "20001") codes.push_back(e.code);
      EXPECT_EQ(codes, (std::vector<std::string>{"1", "2", "20001"}));
      EXPECT_EQ(CurrentState().State, "DISCONNECTED");
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(CurrentState().State, row.state);
      EXPECT_EQ(CurrentState().LocalIP, "10.8.0.6");
      EXPECT_EQ(MachineCommands(sandbox_.fake()).size(), callsBefore) << "nothing ran";
    }
  }
  // Each disconnect: the kill of the procedure only; no session ran here, so no session's end
  // killed too.
  EXPECT_EQ(sandbox_.Calls(kKill), 2u);
  EXPECT_EQ(sandbox_.Calls(kFlush), 2u);
  EXPECT_EQ(sandbox_.Calls(kLower), 0u) << "no session raised the metrics";
}

// Failures of the metric and DNS commands are logged and change nothing else.
TEST_F(Disconnect, MetricAndFlushOutcomesAreLogged) {
  const FakeReply fails{.stderrText = "Access is denied.\n", .exitCode = 1};
  struct Row {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> failing;
    std::vector<std::string> commands;
    std::vector<LogEntry> entries;  // the entries of the metric and flush codes, and the flush note
  };
  const std::vector<Row> rows = {
      {"raise fails",
       [] { qcs::modules::SetInterfaceMetric(true); },
       {kRaise},
       {kRaise},
       {{"ERROR", "62011", "increase interface metrics command execution errorexit status 1"}}},
      {"raise succeeds", [] { qcs::modules::SetInterfaceMetric(true); }, {}, {kRaise}, {}},
      {"the TAP priority fails",
       [] { qcs::modules::SetTapPriority(); },
       {kTapPriority},
       {kTapPriority},
       {{"ERROR", "62012", "set priority interface metric command execution errorexit status 1"}}},
      {"lower fails, the TAP adapter is left alone",
       [] { qcs::modules::SetInterfaceMetric(false); },
       {kLower},
       {kLower},
       {{"ERROR", "62013", "decrease interface metrics command execution errorexit status 1"}}},
      {"lower succeeds", [] { qcs::modules::SetInterfaceMetric(false); }, {}, {kLower}, {}},
      // Every command has a time limit, so the runner's text is the bare exit status.
      {"flush fails",
       [] { qcs::modules::FlushDNS(); },
       {kFlush},
       {kFlush},
       {{"ERROR", "62014", "flush dns command execution errorexit status 1"}}},
      {"flush succeeds", [] { qcs::modules::FlushDNS(); }, {}, {kFlush}, {{"INFO", "%code%", "Dns flush completed"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& command : {kRaise, kLower, kTapPriority, kFlush}) {
      bool failing = std::find(row.failing.begin(), row.failing.end(), command) != row.failing.end();
      sandbox_.fake().On(command, failing ? fails : FakeReply{});
    }
    const size_t before = MachineCommands(sandbox_.fake()).size();
    sandbox_.log().Clear();

    row.run();

    auto commands = MachineCommands(sandbox_.fake());
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), row.commands);
    std::vector<LogEntry> entries;
    for (const auto& e : sandbox_.log().Entries())
      if (e.code.starts_with("620") || e.msg == "Dns flush completed") entries.push_back(e);
    EXPECT_EQ(entries, row.entries);
  }
  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 200ms).empty());
}
