// ChangeState and friends with the broadcast taken by a recorder and the kill command answered
// by the scripted powershell.exe, which the state itself never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/base/json.h"
#include "common/constants/commands.h"
#include "connection/support/broadcast_recorder.h"
#include "service/modules/state/state.h"
#include "support/fake_powershell.h"
#include "support/temp_dir.h"

using namespace qc::testing;
using namespace qcs::modules;

namespace {

// Each test gets a fresh state, a working folder of its own and an emptied recorder. State,
// working folder and recorder are shared by the whole process, so SetUp resets them and TearDown
// undoes what would outlive the fixture.
class ConnectionState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kill command runs in "lib\win\openvpn" under the working folder.
    std::filesystem::create_directories(workdir_.path() / "lib/win/openvpn");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(workdir_.path());
    ResetStateForTesting();
    // The recorder attaches this text to each broadcast, which shows how many kills had run by the
    // time it went out.
    recorder_.SetNote([this] { return std::to_string(Kills()); });
    recorder_.Take();
  }
  void TearDown() override {
    // The callback captures this fixture, while the recorder lives on, so it has to go before the
    // fixture is destroyed.
    recorder_.SetNote(nullptr);
    std::filesystem::current_path(previous_);
  }

  size_t Kills() const {
    size_t n = 0;
    // Each comparison adds 0 or 1, so only commands equal to the kill command count.
    for (const auto& c : fake_.Commands()) n += c == qc::commands::KillOpenVPN;
    return n;
  }
  static nlohmann::json Parse(const Broadcast& b) { return nlohmann::json::parse(b.text); }

  TempDir workdir_;
  std::filesystem::path previous_;
  FakePowershell fake_;
  BroadcastRecorder& recorder_ = BroadcastRecorder::Instance();
};

}  // namespace

TEST_F(ConnectionState, DisconnectSendsEventThenNoticeAndKillsNothing) {
  ChangeState("CONNECTING");
  ChangeState("DISCONNECTED");
  // Two changes make three broadcasts, because the disconnect adds its notice after its event.
  auto got = recorder_.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text,
            R"({"event":"STATE_CHANGED","payload":{"state":"CONNECTING","type":"","local_ip":null,"public_ip":null,"connection_time":0}})");
  EXPECT_EQ(got[1].text,
            R"({"event":"STATE_CHANGED","payload":{"state":"DISCONNECTED","type":"","local_ip":null,"public_ip":null,"connection_time":0}})");
  EXPECT_EQ(got[2].text, R"({"event":"SEND_INFO","payload":{"code":"64002","type":"success","description":"Successfully disconnected."}})");
  EXPECT_EQ(got[1].note, "0");
  EXPECT_EQ(got[2].note, "0");
  // The state only records and publishes; ending OpenVPN is the session's end (vpn_session_test).
  EXPECT_EQ(Kills(), 0u);
}

TEST_F(ConnectionState, SameStateIsSilent) {
  ChangeState("DISCONNECTED");  // already the start value
  ChangeLocalIP("10.0.0.2");    // addresses still take effect
  ChangeState("DISCONNECTED");
  // Silence can only be shown by waiting: a broadcast within 300 ms would end the wait and fail
  // the test.
  EXPECT_TRUE(recorder_.WaitFor(1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(Kills(), 0u);
  EXPECT_EQ(CurrentState().LocalIP, "10.0.0.2");
}

TEST_F(ConnectionState, ConnectionTimeFollowsConnectedAndDisconnected) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ChangeState("CONNECTED");
  int64_t stamped = CurrentState().ConnectionTime;
  EXPECT_GE(stamped, before);
  ChangeState("RECONNECTING");
  EXPECT_EQ(CurrentState().ConnectionTime, stamped);
  // Stamps are in milliseconds, so without a pause the second CONNECTED could get the same value
  // and the strict comparison would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ChangeState("CONNECTED");
  EXPECT_GT(CurrentState().ConnectionTime, stamped);
  ChangeState("DISCONNECTED");
  EXPECT_EQ(CurrentState().ConnectionTime, 0);
  // Four changes and the disconnect notice make five broadcasts. Waiting for them keeps late ones
  // out of the next test.
  recorder_.WaitFor(5);
}

TEST_F(ConnectionState, ConcurrentChangesAndReadsStayWhole) {
  const char* states[] = {"CONNECTING", "CONNECTED", "RECONNECTING"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // The offset by `t` makes the threads ask for different states at the same step, so changes
      // compete instead of mostly repeating each other.
      for (int i = 0; i < 300; ++i) ChangeState(states[(i + t) % 3]);
    });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      ChangeLocalIP(i % 2 ? std::optional<std::string>("10.0.0.1") : std::nullopt);
      ChangePublicIP("198.51.100." + std::to_string(i % 200));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto s = CurrentState();
      // A change to CONNECTED also sets the time, so a zero here would be a snapshot taken halfway
      // through an update.
      if (s.State == "CONNECTED" && s.ConnectionTime == 0) ++torn;
      qc::helpers::EncodeJSON(qcs::models::ToJson(s));
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  // The address writer and the reader loop until this flag is set, so it must come after the joins
  // of the state threads and before their own.
  stop = true;
  threads[3].join();
  threads[4].join();
  EXPECT_EQ(torn, 0);
  // Every change that happened produced exactly one event, in the order of the changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last take is being recorded
  // The reset state is DISCONNECTED and no thread sets that value, so the first event must differ
  // from it and no disconnect notice mixes in.
  std::string last = "DISCONNECTED";
  for (const auto& e : recorder_.Take()) {
    auto j = nlohmann::json::parse(e.text);
    std::string state = j["payload"]["state"];
    EXPECT_NE(state, last) << "an event for a change to the same state";
    last = state;
  }
  // Matching the final state shows that the last event published belongs to the last change made.
  EXPECT_EQ(last, CurrentState().State);
}
