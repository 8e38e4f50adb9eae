// What OpenVPN's management interface says, line by line, and the state transitions it drives:
// first the step function alone over every line, then a whole VPN session (the registry, the
// launch, the monitor, the clean-up) whose OpenVPN side is fake and speaks the input's lines.
// However the lines go, the session ends once, DISCONNECTED, and lowers exactly what it raised.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/state_transition.h"
#include "service/modules/session/session_registry.h"
#include "service/modules/socket/socket.h"
#include "service/modules/state/state.h"

namespace {

using namespace std::chrono_literals;
using qc::fuzz::Require;
namespace modules = qcs::modules;

struct Script {
  std::string firstOutput;
  std::vector<modules::ManagementLine> lines;
};

struct Journal {
  std::atomic<int> kills = 0, removals = 0, ups = 0, downs = 0;
};

class FakeOpenVPN : public modules::OpenVPNProcess {
 public:
  FakeOpenVPN(std::shared_ptr<const Script> script, std::shared_ptr<Journal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}
  qc::Result<std::string> Start(const modules::ConnectRequest&) override { return "pw"; }
  qc::Result<std::string> FirstOutput() override { return script_->firstOutput; }
  void Kill() override { ++journal_->kills; }
  void RemoveFiles(bool) override { ++journal_->removals; }

 private:
  std::shared_ptr<const Script> script_;
  std::shared_ptr<Journal> journal_;
};

// Shares the script: the monitor's thread may ask for one more line after the session ended
// (a failed first output ends it from the launch), when this input's run has returned.
class FakeChannel : public modules::ManagementChannel {
 public:
  explicit FakeChannel(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  qc::Status Open(const std::string&) override { return {}; }
  qc::Result<modules::ManagementLine> Next() override {
    if (calledOff_) return qc::Fail("the session was called off");
    if (next_ < script_->lines.size()) return script_->lines[next_++];
    return qc::Fail("EOF");
  }
  void Write(std::string_view) override {}
  void CallOff() override { calledOff_ = true; }

 private:
  std::shared_ptr<const Script> script_;
  size_t next_ = 0;
  std::atomic<bool> calledOff_ = false;
};

class FakeTuning : public modules::TunnelTuning {
 public:
  explicit FakeTuning(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void TunnelUp() override { ++journal_->ups; }
  void TunnelDown() override { ++journal_->downs; }

 private:
  std::shared_ptr<Journal> journal_;
};

// The input up to its first NUL is OpenVPN's first output; the rest its management lines. A line
// of more than 1000 bytes stands for one the channel skipped.
Script ScriptOf(std::string_view input) {
  Script script;
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    script.firstOutput = std::string(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    if (line.size() > 1000) script.lines.push_back({"", line.size()});
    else script.lines.push_back({std::string(line) + (line.ends_with('\n') ? "" : "\r\n")});
  }
  return script;
}

std::mutex broadcasts_mutex;
std::vector<std::string> broadcasts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  modules::broadcaster().SetReceiver([](const std::string& text) {
    std::lock_guard lock(broadcasts_mutex);
    broadcasts.push_back(text);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto script = std::make_shared<const Script>(ScriptOf(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (script->lines.size() > 2000) return -1;  // not worth the time; keeps runs quick

  // The step function alone: the count stays within a run's bounds, and every end is a disconnect.
  int count = 0;
  for (const auto& line : script->lines) {
    auto n = modules::ParseStateNotification(line.text);
    if (!n) continue;
    auto step = modules::NextSessionStep(count, *n);
    count = step.reconnectionCount;
    if (step.effects.endSession) {
      Require(step.effects.newState == std::string(qcs::models::StateDisconnected), "a session ends disconnected");
      break;
    }
    Require(count >= 0 && count < 3, "a session goes on only below three reconnections");
  }

  // A whole session.
  modules::ResetStateForTesting();
  {
    std::lock_guard lock(broadcasts_mutex);
    broadcasts.clear();
  }
  auto journal = std::make_shared<Journal>();
  {
    modules::SessionRegistry sessions([&] {
      return modules::SessionSeams{std::make_unique<FakeOpenVPN>(script, journal), std::make_unique<FakeChannel>(script),
                                   std::make_shared<FakeTuning>(journal)};
    });
    (void)sessions.Connect({"user", "password", "client\n", ""});
    Require(sessions.WaitUntilFree(10s), "the session ends once its lines are out");
  }
  Require(modules::CurrentState().State == qcs::models::StateDisconnected, "the session ends DISCONNECTED");
  Require(journal->kills == 1 && journal->removals == 1, "one clean-up: one kill, one removal of the files");
  Require(journal->downs == (journal->ups > 0 ? 1 : 0), "the tuning is lowered once exactly when it was raised");
  std::lock_guard lock(broadcasts_mutex);
  for (const auto& text : broadcasts) {
    auto event = nlohmann::json::parse(text, nullptr, false);
    Require(event.is_object() && event.contains("event") && event.contains("payload"), "a broadcast is an event");
  }
  return 0;
}
