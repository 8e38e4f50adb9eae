#include "connection/support/session_sandbox.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/user_resolution.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/state/state.h"

#if defined(__SANITIZE_THREAD__)
// The session engine runs its metric and DNS commands on detached threads, which nothing joins.
// A test waits until those commands have ended, then the next test changes the environment;
// seeing no join, ThreadSanitizer pairs that change with the earlier spawn's read of it. The
// services never change their own environment, so a race on it can only come from test set-up.
extern "C" const char* __tsan_default_suppressions() { return "race:__add_to_environ\nrace:unsetenv\n"; }
#endif

namespace qc::testing {

namespace fs = std::filesystem;

SessionSandbox::SessionSandbox()
    : driveRoot_("QUELVAR_DRIVE_ROOT", (root_.path() / "drives").string()),
      programData_("ProgramData", "C:\\ProgramData"),
      recorder_(BroadcastRecorder::Instance()) {
  fs::create_directories(WorkDir() / "lib/win/openvpn");
  // The fake management server runs in this process, which so stands where OpenVPN ships.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), WorkDir() / "lib/win/openvpn/openvpn.exe");
  fs::create_directories(Roaming());
  fs::create_directories(DriveRoot() / "C/ProgramData");
  previousDir_ = fs::current_path();
  fs::current_path(WorkDir());

  const FakeReply ok{};
  fake_.On(commands::ConsoleUserProfile, FakeReply{.stdoutText = "C:\\Users\\" + std::string(kUser) + "\r\n"})
      .On(commands::SystemDisk, FakeReply{.stdoutText = "C\r\n"})
      .On(commands::KillOpenVPN, ok)
      .On(qc::text::Fill(commands::MetricShiftFormat, {"+"}), ok)
      .On(qc::text::Fill(commands::MetricShiftFormat, {"-"}), ok)
      .On(commands::TapPriority, ok)
      .On(commands::FlushDNS, FakeReply{.stdoutText = "Windows IP Configuration\r\n"});

  helpers::ResetUserCachesForTesting();
  qcs::modules::ResetStateForTesting();
  qcs::modules::ResetNetworkTuningForTesting();
  recorder_.SetNote(nullptr);
  recorder_.Take();
}

SessionSandbox::~SessionSandbox() {
  // The tuning worker runs commands of this sandbox; it is done before the sandbox goes.
  (void)qcs::modules::WaitForNetworkTuning(std::chrono::seconds(10));
  qcs::modules::ResetNetworkTuningForTesting();
  std::error_code ignored;
  fs::current_path(previousDir_, ignored);
  recorder_.SetNote(nullptr);
  recorder_.Take();
  qcs::modules::ResetStateForTesting();
  helpers::ResetUserCachesForTesting();
}

std::string SessionSandbox::RoamingWindows() {
  return "C:\\Users\\" + std::string(kUser) + "\\AppData\\Roaming\\Quelvar Connect\\";
}

fs::path SessionSandbox::Roaming() const {
  return DriveRoot() / "C/Users" / std::string(kUser) / "AppData/Roaming/Quelvar Connect";
}

std::vector<std::string> SessionSandbox::Events(size_t n, std::chrono::milliseconds limit) {
  recorder_.WaitFor(n, limit);
  return Describe(recorder_.Take());
}

size_t SessionSandbox::Calls(std::string_view command) const {
  size_t n = 0;
  for (const auto& c : fake_.Commands()) n += c == command;
  return n;
}

bool SessionSandbox::WaitForCalls(std::string_view command, size_t times, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Calls(command) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool SessionSandbox::WaitForFakesToEnd(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& call : fake_.Calls()) {
    // The runner reaps each fake; until then kill() still finds it.
    while (::kill(static_cast<pid_t>(call.pid), 0) == 0 || errno != ESRCH) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace qc::testing
