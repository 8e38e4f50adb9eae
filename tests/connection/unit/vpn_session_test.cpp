// A VPN session against fakes of OpenVPN, its management channel and the network tuning, with no
// process or port: OpenVPN's side is a script of lines, and every effect the session has on the
// machine goes into one journal, in order.
#include "service/modules/session/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/support/broadcast_recorder.h"
#include "service/modules/state/state.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qc::testing::BroadcastRecorder;
using qc::testing::LogEntry;
using qcs::modules::SessionRegistry;
using qcs::modules::SessionSeams;

const std::string kConnected = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7,1194,,";
std::string Reconnecting(const std::string& reason) { return ">STATE:1700000001,RECONNECTING," + reason + ",,,,,"; }

// What OpenVPN does in one row.
struct Script {
  std::optional<std::string> startFails{};  // the launch's error
  std::string firstOutput{};
  bool openWaits = false;                 // the channel answers nobody until it is called off
  std::optional<std::string> openFails{};  // the channel's error
  std::vector<std::string> lines{};
  bool staysOpen = false;  // after the lines the channel waits for a call-off instead of closing
};

// The machine's side of every session of one registry.
class World {
 public:
  explicit World(Script script) : script_(std::move(script)) {}

  void Note(std::string what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return std::find(journal_.begin(), journal_.end(), what) != journal_.end(); });
  }
  const Script& script() const { return script_; }
  std::atomic<size_t> starts = 0;

 private:
  Script script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> journal_;
};

class FakeOpenVPN : public qcs::modules::OpenVPNProcess {
 public:
  explicit FakeOpenVPN(std::shared_ptr<World> world) : world_(std::move(world)) {}
  qc::Result<std::string> Start(const qcs::modules::ConnectRequest&) override {
    ++world_->starts;
    if (world_->script().startFails) return qc::Fail(*world_->script().startFails);
    return "pw";
  }
  qc::Result<std::string> FirstOutput() override { return world_->script().firstOutput; }
  // The state at the kill shows it came after the change (or that a stop left the state).
  void Kill() override { world_->Note("kill " + qcs::modules::CurrentState().State); }
  void RemoveFiles(bool forGood) override { world_->Note(forGood ? "remove files for good" : "remove files"); }

 private:
  std::shared_ptr<World> world_;
};

class FakeChannel : public qcs::modules::ManagementChannel {
 public:
  explicit FakeChannel(std::shared_ptr<World> world) : world_(std::move(world)) {}
  qc::Status Open(const std::string& password) override {
    EXPECT_EQ(password, "pw");
    if (world_->script().openWaits && WaitForCallOff()) return qc::Fail("the session was called off");
    if (world_->script().openFails) return qc::Fail(*world_->script().openFails);
    return {};
  }
  qc::Result<qcs::modules::ManagementLine> Next() override {
    if (next_ < world_->script().lines.size()) return qcs::modules::ManagementLine{world_->script().lines[next_++] + "\r\n"};
    if (world_->script().staysOpen && WaitForCallOff()) return qc::Fail("the session was called off");
    return qc::Fail("EOF");
  }
  void Write(std::string_view command) override { world_->Note("> " + std::string(command.substr(0, command.size() - 1))); }
  void CallOff() override {
    std::lock_guard lock(mutex_);
    calledOff_ = true;
    calledOffChanged_.notify_all();
  }

 private:
  bool WaitForCallOff() {
    std::unique_lock lock(mutex_);
    return calledOffChanged_.wait_for(lock, 10s, [this] { return calledOff_; });
  }
  std::shared_ptr<World> world_;
  size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable calledOffChanged_;
  bool calledOff_ = false;
};

class FakeTuning : public qcs::modules::TunnelTuning {
 public:
  explicit FakeTuning(std::shared_ptr<World> world) : world_(std::move(world)) {}
  void TunnelUp() override { world_->Note("tunnel up"); }
  void TunnelDown() override { world_->Note("tunnel down"); }

 private:
  std::shared_ptr<World> world_;
};

// The fakes share the world: a session's thread may outlive the registry that made it.
std::function<SessionSeams()> SeamsOf(const std::shared_ptr<World>& world) {
  return [world] {
    return SessionSeams{std::make_unique<FakeOpenVPN>(world), std::make_unique<FakeChannel>(world),
                        std::make_shared<FakeTuning>(world)};
  };
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    qcs::modules::ResetStateForTesting();
    recorder_.Take();
  }
  void TearDown() override {
    recorder_.Take();
    qcs::modules::ResetStateForTesting();
  }
  std::vector<std::string> Events(size_t n) {
    recorder_.WaitFor(n, 2s);
    return qc::testing::Describe(recorder_.Take());
  }

  BroadcastRecorder& recorder_ = BroadcastRecorder::Instance();
  qc::testing::LogCapture log_;
};

}  // namespace

// Each row is one session and one way out of it; the clean-up runs once, whatever else is asked
// of the session after its end.
TEST_F(Session, EveryWayOutCleansUpOnce) {
  enum class Begin { kLaunch, kMonitor };  // a connect, or a session whose OpenVPN already runs
  enum class Then { kNothing, kCallOff, kStop };  // once "status" went out
  struct Row {
    const char* what;
    Script script;
    Begin begin;
    Then then;
    std::vector<std::string> events;  // from the session's first step on
    std::vector<std::string> journal;
    std::vector<LogEntry> failures{};  // the entries of code 64002
    bool launchFails = false;
  };
  const std::vector<std::string> opening = {"> state on", "> hold release"};
  auto after = [&](std::vector<std::string> tail) {
    tail.insert(tail.begin(), opening.begin(), opening.end());
    return tail;
  };
  const std::string connected = "STATE_CHANGED CONNECTED 10.8.0.6 203.0.113.7";
  const std::string disconnected = "STATE_CHANGED DISCONNECTED null null";
  const std::string success = "SEND_INFO 64002 success Successfully disconnected.";
  const std::vector<Row> rows = {
      {"OpenVPN's end closes the channel", {.lines = {kConnected}}, Begin::kMonitor, Then::kNothing,
       {connected, disconnected, success},
       after({"tunnel up", "> status", "kill DISCONNECTED", "tunnel down", "remove files"})},
      {"the third RECONNECTING ends it; nothing is written after",
       {.lines = {Reconnecting("ping-restart"), Reconnecting("ping-restart"), Reconnecting("ping-restart")},
        .staysOpen = true},
       Begin::kMonitor, Then::kNothing, {"STATE_CHANGED RECONNECTING null null", disconnected, success},
       after({"kill DISCONNECTED", "remove files"})},
      {"tls-error warns, then ends it", {.lines = {kConnected, Reconnecting("tls-error")}, .staysOpen = true},
       Begin::kMonitor, Then::kNothing, {connected, "SEND_INFO 64003 warning TlS Error", disconnected, success},
       after({"tunnel up", "> status", "kill DISCONNECTED", "tunnel down", "remove files"})},
      {"EXITING ends it", {.lines = {kConnected, ">STATE:1,EXITING,,,,,,"}, .staysOpen = true}, Begin::kMonitor,
       Then::kNothing, {connected, disconnected, success},
       after({"tunnel up", "> status", "kill DISCONNECTED", "tunnel down", "remove files"})},
      {"the management port never answers", {.openFails = "connection refused"}, Begin::kMonitor, Then::kNothing,
       {disconnected, success, "SEND_INFO 64002 error Failed to Connect OpenVPN and OpenVPN Management Port"},
       {"kill DISCONNECTED", "remove files"},
       {{"ERROR", "64002", "openvpn management port connection errorconnection refused"}}},
      {"a disconnect calls it off", {.lines = {kConnected}, .staysOpen = true}, Begin::kMonitor, Then::kCallOff,
       {connected, disconnected, success},
       after({"tunnel up", "> status", "kill DISCONNECTED", "tunnel down", "remove files"})},
      {"a stop leaves the state and the metrics", {.lines = {kConnected}, .staysOpen = true}, Begin::kMonitor,
       Then::kStop, {connected}, after({"tunnel up", "> status", "remove files for good", "kill CONNECTED"})},
      {"a failed launch", {.startFails = "exit status 1"}, Begin::kLaunch, Then::kNothing,
       {"STATE_CHANGED CONNECTING null null", disconnected, success}, {"kill DISCONNECTED", "remove files"}, {},
       true},
      {"AUTH_FAILED in OpenVPN's first output",
       {.firstOutput = "AUTH: Received control message: AUTH_FAILED\n", .openWaits = true}, Begin::kLaunch,
       Then::kNothing,
       {"STATE_CHANGED CONNECTING null null", disconnected, success, "SEND_INFO 64004 error AUTH_FAILED"},
       {"kill DISCONNECTED", "remove files"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qcs::modules::ResetStateForTesting();
    auto world = std::make_shared<World>(row.script);
    SessionRegistry sessions(SeamsOf(world));
    if (row.begin == Begin::kMonitor) qcs::modules::ChangeState("CONNECTING");  // as the launch left it
    recorder_.Take();
    log_.Clear();

    auto session = sessions.Open();
    ASSERT_TRUE(session) << session.error().text;
    if (row.begin == Begin::kLaunch) {
      EXPECT_EQ((*session)->Launch({"user", "pass", "client\n", ""}).has_value(), !row.launchFails);
    } else {
      ASSERT_TRUE((*session)->StartMonitor("pw"));
    }
    if (row.then != Then::kNothing) {
      ASSERT_TRUE(world->WaitFor("> status"));
      if (row.then == Then::kCallOff) (*session)->CallOff();
      else sessions.Stop();
    }
    ASSERT_TRUE(sessions.WaitUntilFree(5s)) << "the session did not end";
    EXPECT_EQ(Events(row.events.size()), row.events);
    // Further ways out of an ended session do nothing.
    (*session)->CallOff();
    (*session)->Stop();
    EXPECT_EQ(world->Journal(), row.journal);
    EXPECT_TRUE(recorder_.WaitFor(1, 100ms).empty()) << "more events after the end";
    EXPECT_EQ(log_.WithCode("64002"), row.failures);
    // Its monitor's thread is done with it too.
    std::weak_ptr<qcs::modules::VpnSession> ended = *session;
    *session = nullptr;
    for (int i = 0; i < 250 && !ended.expired(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended.expired()) << "the session outlived its end";
  }
}

// One session at a time: a connect that finds the slot taken is refused at once, before anything
// is started or announced; once the session ended, the next one may begin.
TEST_F(Session, SecondConnectWhileASessionRunsIsRefused) {
  auto world = std::make_shared<World>(Script{.lines = {kConnected}, .staysOpen = true});
  SessionRegistry sessions(SeamsOf(world));
  auto first = sessions.Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->StartMonitor("pw"));
  ASSERT_TRUE(world->WaitFor("> status"));
  recorder_.Take();
  log_.Clear();

  const auto start = std::chrono::steady_clock::now();
  auto second = sessions.Connect({"other", "pw2", "client\n", ""});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "another connection is still in progress");
  EXPECT_EQ(log_.WithCode("62006"),
            (std::vector<LogEntry>{{"ERROR", "62006", "openvpn connect cmd start erroranother connection is still in progress"}}));
  EXPECT_EQ(world->starts, 0u);
  EXPECT_TRUE(recorder_.WaitFor(1, 100ms).empty()) << "a refused connect changed the state";
  EXPECT_EQ(qcs::modules::CurrentState().State, "CONNECTED");

  (*first)->CallOff();
  ASSERT_TRUE(sessions.WaitUntilFree(5s));
  auto again = sessions.Open();
  EXPECT_TRUE(again) << "the slot stayed taken after the session's end";
  sessions.Stop();
  EXPECT_FALSE(sessions.Open()) << "a session began after the stop";
}
