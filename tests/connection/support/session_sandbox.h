#pragma once
// The world of one in-process test of the VPN session engine: a temporary drive root and
// ProgramData, a working folder with lib/win/openvpn (where the kill runs), the scripted
// powershell.exe first on the search path answering the user and disk queries, the kill, the
// metric and DNS commands, the broadcast taken by the recorder, the logger captured, and the
// connection state and user caches at their start values. Everything is put back at the end.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/support/broadcast_recorder.h"
#include "support/env_override.h"
#include "support/fake_powershell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qc::testing {

class SessionSandbox {
 public:
  static constexpr std::string_view kUser = "tester";

  SessionSandbox();
  ~SessionSandbox();
  SessionSandbox(const SessionSandbox&) = delete;
  SessionSandbox& operator=(const SessionSandbox&) = delete;

  FakePowershell& fake() { return fake_; }
  const FakePowershell& fake() const { return fake_; }
  LogCapture& log() { return log_; }
  BroadcastRecorder& recorder() { return recorder_; }

  // The user's roaming product folder, as the service names it and as it lies on this machine.
  static std::string RoamingWindows();
  std::filesystem::path Roaming() const;
  std::filesystem::path DriveRoot() const { return root_.path() / "drives"; }
  std::filesystem::path WorkDir() const { return root_.path() / "service-folder"; }

  // The broadcasts so far, once there are at least n (the recorder stores a text just after its
  // sender was released, so a test waits for the count it expects before it looks).
  std::vector<std::string> Events(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // How often the fake was asked to run `command` so far.
  size_t Calls(std::string_view command) const;
  bool WaitForCalls(std::string_view command, size_t times,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until every fake process journaled so far has ended, so no background command is
  // still running when the environment is put back.
  bool WaitForFakesToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TempDir root_;
  EnvOverride driveRoot_;
  EnvOverride programData_;
  FakePowershell fake_;
  LogCapture log_;
  BroadcastRecorder& recorder_;
  std::filesystem::path previousDir_;
};

}  // namespace qc::testing
