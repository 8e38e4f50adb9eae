/*
 * Steers the fake through two files in a temporary directory: the scenario, rewritten whole after
 * each change, and the journal, read afresh on each Calls. The constructor publishes both paths
 * and a changed PATH in the environment, where child processes inherit them. The destructor puts
 * PATH back and removes the two variables.
 */
#include "support/fake_powershell.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/test_paths.h"

namespace qc::testing {

namespace {

nlohmann::json ToJson(const FakeReply& r) {
  // The fake reads these keys, so a renamed key has to change there too.
  return {{"stdout", r.stdoutText},          {"stderr", r.stderrText},
          {"exit", r.exitCode},              {"delay_ms", r.delayMs},
          {"grandchild_sleep_s", r.grandchildSleepS}, {"grandchild_own_group", r.grandchildOwnGroup}};
}

std::string ScenarioPath(const TempDir& dir) { return (dir.path() / "scenario.json").string(); }

}  // namespace

FakePowershell::FakePowershell() : scenario_({{"commands", nlohmann::json::object()}}) {
  if (const char* path = std::getenv("PATH")) savedPath_ = path;
  // A PATH of "/usr/bin" becomes the fake's directory, a colon and "/usr/bin". With no PATH the
  // colon is left out, because an empty entry would mean the current directory.
  std::string newPath = FakePowershellDir() + (savedPath_ ? ":" + *savedPath_ : std::string());
  ::setenv("PATH", newPath.c_str(), 1);
  ::setenv("QUELVAR_FAKE_PS_SCENARIO", ScenarioPath(dir_).c_str(), 1);
  ::setenv("QUELVAR_FAKE_PS_JOURNAL", JournalPath().c_str(), 1);
  // Gives the fake a readable scenario even before a reply is set.
  WriteScenario();
}

FakePowershell::~FakePowershell() {
  if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
  else ::unsetenv("PATH");
  ::unsetenv("QUELVAR_FAKE_PS_SCENARIO");
  ::unsetenv("QUELVAR_FAKE_PS_JOURNAL");
}

FakePowershell& FakePowershell::On(std::string_view command, FakeReply reply) {
  return On(command, std::vector<FakeReply>{std::move(reply)});
}

FakePowershell& FakePowershell::On(std::string_view command, std::vector<FakeReply> replies) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : replies) list.push_back(ToJson(r));
  // Replaces the command's earlier replies; it does not add to them.
  scenario_["commands"][std::string(command)] = list;
  WriteScenario();
  return *this;
}

FakePowershell& FakePowershell::Default(FakeReply reply) {
  scenario_["default"] = ToJson(reply);
  WriteScenario();
  return *this;
}

// Written aside and renamed into place, so a fake starting meanwhile reads a whole scenario.
void FakePowershell::WriteScenario() const {
  std::string path = ScenarioPath(dir_);
  std::string staging = path + ".new";
  {
    // The inner scope closes the stream, which flushes it, before the rename makes the file
    // visible.
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << scenario_.dump();
  }
  std::filesystem::rename(staging, path);
}

std::string FakePowershell::JournalPath() const { return (dir_.path() / "journal.jsonl").string(); }

// Before the journal exists the stream fails to open and the result is empty.
std::vector<FakeCall> FakePowershell::Calls() const {
  std::ifstream in(JournalPath(), std::ios::binary);
  std::vector<FakeCall> calls;
  for (std::string line; std::getline(in, line);) {
    // With false as the last argument a broken line gives a discarded value instead of an
    // exception, and the next check skips it.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    FakeCall call;
    // A missing key takes the default given here; a key of an unsuitable type throws.
    call.pid = entry.value("pid", 0L);
    call.cwd = entry.value("cwd", "");
    call.args = entry.value("args", std::vector<std::string>{});
    call.command = entry.value("command", "");
    call.stdinText = entry.value("stdin", "");
    call.grandchildPid = entry.value("grandchild_pid", 0L);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> FakePowershell::Commands() const {
  std::vector<std::string> commands;
  for (const auto& call : Calls()) commands.push_back(call.command);
  return commands;
}

}  // namespace qc::testing
