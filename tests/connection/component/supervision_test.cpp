// The helper service's installation and the watch over the logged-on user, against the scripted
// powershell.exe and a loopback server in the helper's place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/http_client.h"
#include "service/modules/general/general.h"
#include "service/modules/systemUserState/system_user_state.h"
#include "support/env_override.h"
#include "support/fake_powershell.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace cmd = qc::commands;
using namespace std::chrono_literals;

namespace {

// Runs the helper service installation, the logged-on user lookup and single watch passes, then
// compares the exact sequence of PowerShell commands and log entries with a table of expectations.
// A new FakePowershell and LogCapture per case keep each record limited to that case. The watch
// tests add a loopback server that lives for a whole test, so requests are counted from a baseline
// taken before each pass. Expected texts are built from the same command constants the service
// uses.
std::string Verb(std::string_view verb) { return qc::text::Fill(cmd::ServiceVerbFormat, {cmd::HelperServiceExe, verb}); }

// What the runner makes of a command that ended with status 1.
std::string Failed(std::string_view command) {
  return "Cmd execution error : Command " + std::string(command) + " - Error: exit status 1";
}

const FakeReply Ok{};
// The stderr text appears in none of the expected log entries: a failure is reported by its exit
// status alone.
const FakeReply Fails{.stderrText = "boom\n", .exitCode = 1};

class HelperInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test, so nothing cached under this temporary drive root
    // reaches another test.
    qc::helpers::ResetUserCachesForTesting();
    // The install and start verbs run with this folder as their working directory, so it has to
    // exist beforehand.
    std::filesystem::create_directories(servicesFolder_);
  }
  void TearDown() override { qc::helpers::ResetUserCachesForTesting(); }

  // Declared first because the initializers of the next two members read its path; members are
  // initialized in declaration order.
  TempDir drives_;
  EnvOverride driveRoot_{"QUELVAR_DRIVE_ROOT", drives_.str()};
  // The "C" segment matches the scripted disk reply "C\r\n" once its line end is stripped.
  std::filesystem::path servicesFolder_ = drives_.path() / "C/Program Files/Quelvar Connect/resources/services";
};

TEST_F(HelperInstall, InstallsAndStartsOnlyAnUnknownHelperAndLogsEachOutcome) {
  struct Case {
    std::string name;
    FakeReply query;
    FakeReply disk;
    FakeReply install;
    FakeReply start;
    // The exact sequence expected. A list that ends early proves the installation stopped there.
    std::vector<std::string> commands;
    std::vector<LogEntry> log;
  };
  const std::string query(cmd::QueryHelperService);
  const std::string disk(cmd::SystemDisk);
  const LogEntry notFound{"INFO", "-----", "Helper service not found. Installing..."};
  const LogEntry running{"INFO", "-----", "Helper service is running"};
  // A failing query means the helper is unknown, which leads to the disk lookup, then install,
  // then start. When install fails, the start verb must be absent. A disk reply of "\r\n" succeeds
  // as a command but leaves an empty name, so it ends with the same code 70006 as a failed lookup,
  // with "empty disk name" in place of the command error.
  const std::vector<Case> cases = {
      {"known to the service manager", Ok, Ok, Ok, Ok, {query}, {running}},
      {"unknown", Fails, {.stdoutText = "C\r\n"}, Ok, Ok,
       {query, disk, Verb("install"), Verb("start")}, {notFound, running}},
      {"install fails", Fails, {.stdoutText = "C\r\n"}, Fails, Ok,
       {query, disk, Verb("install")},
       {notFound, {"ERROR", "21001", "Helper service install error" + Failed(Verb("install"))}}},
      {"start fails", Fails, {.stdoutText = "C\r\n"}, Ok, Fails,
       {query, disk, Verb("install"), Verb("start")},
       {notFound, {"ERROR", "21002", "Helper service start error" + Failed(Verb("start"))}}},
      {"no system disk", Fails, Fails, Ok, Ok,
       {query, disk},
       {notFound, {"ERROR", "70006", "system disk name cold not be retrieved" + Failed(disk)}}},
      {"empty system disk", Fails, {.stdoutText = "\r\n"}, Ok, Ok,
       {query, disk},
       {notFound, {"ERROR", "70006", "system disk name cold not be retrieved" "empty disk name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case so that an answer kept from an earlier one cannot stand in for a
    // query this case expects.
    qc::helpers::ResetUserCachesForTesting();
    FakePowershell fake;
    // All four commands get a reply, even those a case must not reach, so an unwanted call shows
    // up as an extra entry in the recorded commands.
    fake.On(cmd::QueryHelperService, c.query)
        .On(cmd::SystemDisk, c.disk)
        .On(Verb("install"), c.install)
        .On(Verb("start"), c.start);
    LogCapture log;

    qcs::modules::InstallAndStartHelperService();

    EXPECT_EQ(fake.Commands(), c.commands);
    EXPECT_EQ(log.Entries(), c.log);
    // The query runs where we are; the verbs in the helper's folder on the system disk.
    for (const auto& call : fake.Calls()) {
      if (call.command == query || call.command == disk)
        EXPECT_EQ(call.cwd, std::filesystem::current_path().string()) << call.command;
      else
        EXPECT_EQ(call.cwd, servicesFolder_.string()) << call.command;
    }
  }
}

TEST(UserName, TakesTheAccountOutOfDomainAndAccount) {
  struct Case {
    FakeReply reply;
    std::string name;
  };
  // The name is the part between the first and second backslash, not whatever follows the last
  // one: "PC\bob\extra" gives "bob". Line ends are stripped in each form.
  const std::vector<Case> cases = {
      {{.stdoutText = "DOMAIN\\alice\r\n"}, "alice"},
      {{.stdoutText = "PC\\bob\\extra"}, "bob"},
      {{.stdoutText = "alice\n"}, "alice"},  // no backslash: the whole output
      {{.stdoutText = "\r\n"}, ""},           // nobody logged on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.stdoutText);
    FakePowershell fake;
    fake.On(cmd::LoggedOnUser, c.reply);
    LogCapture log;
    EXPECT_EQ(qcs::modules::getUserName(), c.name);
    // An empty name because nobody is logged on is a normal result and logs nothing.
    EXPECT_TRUE(log.Entries().empty());
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(fake.Calls()[0].cwd, std::filesystem::current_path().string());
  }

  // A failing command also yields an empty name, but unlike the empty reply above it leaves an
  // error entry with code 12004.
  FakePowershell fake;
  fake.On(cmd::LoggedOnUser, Fails);
  LogCapture log;
  EXPECT_EQ(qcs::modules::getUserName(), "");
  EXPECT_EQ(log.Entries(), (std::vector<LogEntry>{
                               {"ERROR", "12004",
                                "system username cold not be retrieved" + Failed(cmd::LoggedOnUser)}}));
}

// One pass of the watch, with the helper's endpoint on a loopback port of the test's own.
class UserWatchPass : public ::testing::Test {
 protected:
  // The server answers 400 on purpose: the watch treats any such reply as a delivered request and
  // logs its status at INFO level.
  void SetUp() override {
    auto server = ScriptedHttpServer::Start([](const ScriptedHttpServer::Seen&) {
      return std::optional<std::string>(ScriptedHttpServer::Answer(
          "HTTP/1.1 400 Bad Request", R"({"status":false})", {{"Content-Type", "application/json; charset=utf-8"}}));
    });
    ASSERT_TRUE(server.has_value()) << server.error().text;
    // Held by pointer so that a test can destroy the server early and free its port.
    helper_ = std::move(*server);
  }

  // Bounds a pass against an unresponsive endpoint to 2 s for connecting and 5 s in total.
  static qc::platform::HttpOptions ShortLimits() {
    return {.connect_timeout = 2s, .total_timeout = 5s};
  }

  std::unique_ptr<ScriptedHttpServer> helper_;
};

TEST_F(UserWatchPass, AsksForARestartOnlyWhenBothReadsNameSomeoneElse) {
  struct Case {
    std::string name;
    std::string currentUser;
    std::vector<FakeReply> reads;  // the pass's two reads
    bool requested;
    std::vector<LogEntry> errors;  // besides the request's own entry
  };
  const FakeReply alice{.stdoutText = "PC\\alice\r\n"};
  const FakeReply bob{.stdoutText = "PC\\bob\r\n"};
  const FakeReply nobody{.stdoutText = "\r\n"};
  const LogEntry readFailed{"ERROR", "12004", "system username cold not be retrieved" + Failed(cmd::LoggedOnUser)};
  // A request needs two non-empty reads that both differ from the reference user. Reference
  // "alice" with reads bob, bob asks for a restart; bob, alice does not, because the second read
  // clears the suspicion. An empty reference counts as different, so alice, alice triggers it. A
  // failed read acts like an empty one but adds an error entry.
  const std::vector<Case> cases = {
      {"same user throughout", "alice", {alice, alice}, false, {}},
      {"nobody at start, then alice", "", {alice, alice}, true, {}},
      {"another user took over", "alice", {bob, bob}, true, {}},
      {"the user logged off", "alice", {nobody, nobody}, false, {}},
      {"first read empty, second names someone", "alice", {nobody, bob}, false, {}},
      {"second read empty", "alice", {bob, nobody}, false, {}},
      {"both reads fail", "alice", {Fails, Fails}, false, {readFailed, readFailed}},
      {"second read fails", "alice", {bob, Fails}, false, {readFailed}},
      {"back to the reference user on the second read", "alice", {bob, alice}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier cases, so only the growth from here belongs to this
    // pass.
    const size_t before = helper_->Requests().size();
    FakePowershell fake;
    // The replies are handed out in order, one per read.
    fake.On(cmd::LoggedOnUser, c.reads);
    LogCapture log;

    qcs::modules::UserWatch(c.currentUser, helper_->Url("/restart-service"), ShortLimits()).Pass();

    // Both reads take place even when the first already settles the outcome.
    EXPECT_EQ(fake.Commands(), (std::vector<std::string>(2, std::string(cmd::LoggedOnUser))));
    auto requests = helper_->Requests();
    // Stops the test on a wrong count, since the checks below call back() on the list.
    ASSERT_EQ(requests.size() - before, c.requested ? 1u : 0u);
    std::vector<LogEntry> expected = c.errors;
    if (c.requested) {
      EXPECT_EQ(requests.back().method, "GET");
      EXPECT_EQ(requests.back().target, "/restart-service");
      EXPECT_EQ(requests.back().body, "");
      expected.push_back({"INFO", "12003", "Restart requested: 400 application/json; charset=utf-8"});
    }
    EXPECT_EQ(log.Entries(), expected);
  }
}

TEST_F(UserWatchPass, LogsAHelperThatDoesNotAnswer) {
  // Taken while the server still exists, because the next line destroys it.
  const std::string endpoint = helper_->Url("/restart-service");
  helper_.reset();  // nothing listens on its port any more
  FakePowershell fake;
  fake.On(cmd::LoggedOnUser, FakeReply{.stdoutText = "PC\\bob\r\n"});
  LogCapture log;

  qcs::modules::UserWatch("alice", endpoint, ShortLimits()).Pass();

  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_EQ(entries[0].code, "12001");
  // Only the prefix is compared; what follows the colon is the transport's own error text.
  EXPECT_TRUE(entries[0].msg.starts_with("Error making request" + std::string("get ") + endpoint + ": "))
      << entries[0].msg;
}

}  // namespace
