#pragma once
// Test-side control of the scripted powershell.exe (tests/fakes/fake_powershell.cpp): write its
// scenario, put it first on the search path of this process, and read back the calls it saw.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qc::testing {

struct FakeReply {
  std::string stdoutText{};
  std::string stderrText{};
  int exitCode = 0;
  int delayMs = 0;
  // A grandchild that sleeps this long holding the fake's standard output and error.
  int grandchildSleepS = 0;
  // In its own process group, so ending the fake's group does not end it.
  bool grandchildOwnGroup = false;
};

struct FakeCall {
  long pid = 0;
  std::string cwd;
  std::vector<std::string> args;  // after the program name: "/c", the command
  std::string command;            // the words after "/c", joined by spaces
  std::string stdinText;
  long grandchildPid = 0;         // 0: none started
};

// While it lives, this process finds the fake as powershell.exe; the environment (PATH and the
// fake's two variables) is restored when it goes.
class FakePowershell {
 public:
  FakePowershell();
  ~FakePowershell();
  FakePowershell(const FakePowershell&) = delete;
  FakePowershell& operator=(const FakePowershell&) = delete;

  // The reply to `command`; several replies answer its successive calls, the last one repeating.
  FakePowershell& On(std::string_view command, FakeReply reply);
  FakePowershell& On(std::string_view command, std::vector<FakeReply> replies);
  // The reply to commands without their own.
  FakePowershell& Default(FakeReply reply);

  std::vector<FakeCall> Calls() const;
  std::vector<std::string> Commands() const;
  std::string JournalPath() const;

 private:
  void WriteScenario() const;

  TempDir dir_;
  nlohmann::json scenario_;
  std::optional<std::string> savedPath_;
};

}  // namespace qc::testing
