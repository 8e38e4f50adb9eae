// The TAP adapter check and installation against the scripted powershell.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "service/modules/network/network.h"
#include "support/fake_powershell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace cmd = qc::commands;

namespace {

using Entry = LogEntry;

// Checks how the TAP adapter is detected and installed by scripting the PowerShell replies and
// inspecting the result, the commands run and the log. The fixture moves the process into a
// temporary working folder, because the service resolves its command folders relative to it. The
// fake and the log capture last for a whole test, so tests that loop over cases either note the
// counts before a call or look only at the newest entry.
class Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands run in "lib\win\openvpn" and its "tuntap_win" under the working folder.
    std::filesystem::create_directories(workdir_.path() / "lib/win/openvpn/tuntap_win");
    // Saved before the change so that TearDown can leave the temporary folder before workdir_ is
    // destroyed and removes it.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(workdir_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
  }

  // What the runner logs for a command it runs with logStatus false.
  static Entry Ran(std::string_view command, std::string_view folder) {
    return {"INFO", "30", "Command :  " + std::string(command) + " - Executed Path: " + std::string(folder) + " \n"};
  }
  std::vector<std::string> CommandsSince(size_t before) const {
    auto all = fake_.Commands();
    // The clamp keeps the start iterator within the list if it holds fewer than `before` entries.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }
  static std::string Failed(std::string_view command) {
    return "Cmd execution error : Command " + std::string(command) + " - Error: exit status 1";
  }

  TempDir workdir_;
  std::filesystem::path previous_;
  FakePowershell fake_;
  LogCapture log_;
};

}  // namespace

TEST_F(Tap, CheckPairsTheTwoListings) {
  struct Case {
    std::string name;
    std::string tapListing;
    std::string netListing;
    bool present;
  };
  // Present needs at least one TAP line and enough equal pairs to cover them all. With AAA-1 and
  // CCC-3 against AAA-1 and BBB-2 there is one pair for two adapters, so the answer is false. In
  // the CR case "AAA-1\r" must still match a final "AAA-1", so carriage returns do not count,
  // while letter case does.
  const std::vector<Case> cases = {
      {"no TAP adapter", "", "AAA-1\nBBB-2", false},
      {"both listings empty", "", "", false},
      {"the one TAP adapter is active", "AAA-1", "BBB-2\nAAA-1\nCCC-3", true},
      {"two TAP adapters, one active", "AAA-1\nCCC-3", "AAA-1\nBBB-2", false},
      {"CR-terminated lines", "AAA-1\r\nCCC-3\r\n", "CCC-3\r\nAAA-1\r\n", true},
      {"GUIDs differing in letter case", "aaa-1", "AAA-1", false},
      // Every equal pair counts: one active GUID listed twice stands in for a missing one.
      {"an active GUID listed twice", "AAA-1\nCCC-3", "AAA-1\nAAA-1", true},
  };
  for (const Case& c : cases) {
    // Scripting a command again replaces its earlier reply, so each case starts from its own
    // listings.
    fake_.On(cmd::ListTapAdapters, FakeReply{.stdoutText = c.tapListing});
    fake_.On(cmd::ListNetworkAdapters, FakeReply{.stdoutText = c.netListing});
    auto present = qcs::modules::CheckTapInterface();
    ASSERT_TRUE(present.has_value()) << c.name << ": " << present.error().text;
    EXPECT_EQ(*present, c.present) << c.name;
  }
}

TEST_F(Tap, CheckLogsBothListsAsTheyWereSplit) {
  fake_.On(cmd::ListTapAdapters, FakeReply{.stdoutText = "AAA-1\r\nCCC-3\r\n"});
  fake_.On(cmd::ListNetworkAdapters, FakeReply{.stdoutText = ""});
  ASSERT_EQ(qcs::modules::CheckTapInterface(), false);

  // The output loses its final line end before it is split at "\n", so AAA-1 keeps its carriage
  // return and CCC-3 does not. An empty output becomes an empty list. Each command is logged ahead
  // of the list it produced.
  EXPECT_EQ(log_.Entries(), (std::vector<Entry>{
                                 Ran(cmd::ListTapAdapters, cmd::OpenVPNFolder),
                                 {"INFO", "%code%", "Tap Adapter GUIDs[AAA-1\r CCC-3]"},
                                 Ran(cmd::ListNetworkAdapters, cmd::OpenVPNFolder),
                                 {"INFO", "%code%", "All Adapter GUIDs[]"},
                             }));
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both listings run in the OpenVPN folder below the working folder set by the fixture.
  for (const auto& call : calls) EXPECT_EQ(call.cwd, (workdir_.path() / "lib/win/openvpn").string());
}

TEST_F(Tap, FailingListingEndsTheCheck) {
  struct Case {
    std::string failing;
    int code;
    std::vector<std::string> commandsRun;
  };
  // The adapter listing runs first, so its failure must keep the network listing from running.
  // Each listing has its own error code.
  const std::vector<Case> cases = {
      {std::string(cmd::ListTapAdapters), 31002, {std::string(cmd::ListTapAdapters)}},
      {std::string(cmd::ListNetworkAdapters), 31003,
       {std::string(cmd::ListTapAdapters), std::string(cmd::ListNetworkAdapters)}},
  };
  for (const Case& c : cases) {
    // The failing listing prints "AAA-1" too. The two outputs would therefore pair up if the check
    // read them without regard to the exit status.
    for (std::string_view listing : {cmd::ListTapAdapters, cmd::ListNetworkAdapters})
      fake_.On(listing, FakeReply{.stdoutText = "AAA-1", .exitCode = listing == c.failing ? 1 : 0});
    size_t before = fake_.Commands().size();
    auto present = qcs::modules::CheckTapInterface();
    ASSERT_FALSE(present.has_value()) << c.failing;
    EXPECT_EQ(present.error().text, Failed(c.failing));
    EXPECT_EQ(CommandsSince(before), c.commandsRun);
    auto entries = log_.Entries();
    ASSERT_FALSE(entries.empty());
    // The error is the last thing logged, after the entry for the failed command itself.
    EXPECT_EQ(entries.back(), (Entry{"ERROR", std::to_string(c.code), Failed(c.failing)}));
  }
}

TEST_F(Tap, InstallRemovesThenInstallsAndStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    int removeExit;
    int installExit;
    std::vector<std::string> commandsRun;
    std::string error;  // empty: success
  };
  const std::string remove(cmd::TapRemove), install(cmd::TapInstall);
  // A failed removal ends the installation before the install command, although that command is
  // scripted to succeed.
  const std::vector<Case> cases = {
      {"both succeed", 0, 0, {remove, install}, ""},
      {"removal fails", 1, 0, {remove}, Failed(remove)},
      {"installation fails", 0, 1, {remove, install}, Failed(install)},
  };
  for (const Case& c : cases) {
    fake_.On(remove, FakeReply{.exitCode = c.removeExit});
    fake_.On(install, FakeReply{.exitCode = c.installExit});
    size_t before = fake_.Commands().size();
    // Index of the first entry this case will add, used below to find the removal's log line.
    size_t logged = log_.Entries().size();
    auto installed = qcs::modules::InstallTapInterface();

    EXPECT_EQ(CommandsSince(before), c.commandsRun) << c.name;
    for (const auto& call : fake_.Calls())
      EXPECT_EQ(call.cwd, (workdir_.path() / "lib/win/openvpn/tuntap_win").string()) << c.name;
    auto entries = log_.Entries();
    EXPECT_EQ(entries.at(logged), Ran(remove, cmd::TapInstallFolder)) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(installed, true) << c.name;
      // A success carries no error, so the remaining checks are for failures.
      continue;
    }
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error().text, c.error) << c.name;
    // Both failures share code 31001; only the text tells which command failed.
    EXPECT_EQ(entries.back(), (Entry{"ERROR", "31001", c.error})) << c.name;
  }
}
