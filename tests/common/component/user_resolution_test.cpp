// Resolution of the logged-on user, the system disk and the per-user folders, through the real
// command runner and the scripted powershell.exe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/helpers/user_resolution.h"
#include "support/env_override.h"
#include "support/fake_powershell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace qh = qc::helpers;
using qc::testing::EnvOverride;
using qc::testing::FakePowershell;
using qc::testing::FakeReply;
using qh::UserNamePolicy;

namespace {

// Both profile queries serve twice: as the key under which the fake shell is scripted and as the
// expected entry in its command list.
const std::string Q1(qc::commands::ConsoleUserProfile);
const std::string Q2(qc::commands::ProcessAccountProfile);
const std::string Disk(qc::commands::SystemDisk);
// This is the path as messages show it. The bytes themselves lie under the temporary folder, see
// configFile().
const std::string ConfigWindowsPath = "C:\\ProgramData\\Quelvar Connect\\config.json";
const std::string NoConfigError =
    "error reading JSON file: open " + ConfigWindowsPath + ": no such file or directory";

FakeReply Prints(std::string text) {
  FakeReply reply;
  reply.stdoutText = std::move(text);
  return reply;
}
// The exit code returns in expected texts as "exit status 1"; the stderr text does not.
FakeReply Fails() {
  FakeReply reply;
  reply.stderrText = "query failed\n";
  reply.exitCode = 1;
  return reply;
}

// Keeps the logger's lines for the test to read (the logger serialises writes).
class RecordingWriter : public qh::LogWriter {
 public:
  // The logger owns the writer while the fixture reads the lines, so the vector is shared and
  // outlives a replaced writer.
  explicit RecordingWriter(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  qc::Status Write(std::string_view line) override {
    // The view is copied into a string of its own, as its bytes need not last beyond the call.
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// Drives C and the ProgramData folder live in a temporary folder; caches start empty.
class UserResolutionTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the log vector and both environment overrides are
  // already in place.
  void SetUp() override {
    qh::ResetUserCachesForTesting();
    qh::logger().SetWriter(std::make_unique<RecordingWriter>(logLines_));
  }
  // The caches and the logger belong to the process, not to the fixture; left as they are, they
  // would carry one test's user and writer into the next.
  void TearDown() override {
    qh::ResetUserCachesForTesting();
    qh::logger().SetWriter(std::make_unique<qh::StderrWriter>());
  }

  // The drive letter becomes a plain folder below the root: C:\ProgramData maps to
  // <root>/C/ProgramData.
  fs::path configFile() const { return root_.path() / "C" / "ProgramData" / "Quelvar Connect" / "config.json"; }
  void storeConfig(const std::string& bytes) {
    fs::create_directories(configFile().parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the method returns.
    std::ofstream(configFile(), std::ios::binary) << bytes;
  }
  // A missing file gives nullopt and an empty one gives "", so a test can tell "never written"
  // from "written empty".
  std::optional<std::string> configBytes() const {
    if (!fs::exists(configFile())) return std::nullopt;
    std::ifstream in(configFile(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  fs::path roamingFolder(const std::string& user) const {
    return root_.path() / "C" / "Users" / user / "AppData" / "Roaming" / "Quelvar Connect";
  }
  // Log lines from their level on, without the time stamp.
  std::vector<std::string> logTails() const {
    std::vector<std::string> tails;
    // find returns npos for a line without a bracket. Capping it at the line's size makes substr
    // return "" instead of throwing.
    for (const auto& line : *logLines_) tails.push_back(line.substr(std::min(line.find('['), line.size())));
    return tails;
  }

  // Each program's resolver runs its queries through its own runner.
  static qh::UserResolver Resolver(UserNamePolicy policy) {
    return qh::UserResolver(qh::CommandRunner(qh::RunnerOptions{.announceWorkingFolder = false}), policy);
  }

  // Built before the overrides below, so a drive root read in the resolver's constructor would
  // miss the temporary folder.
  qh::UserResolver users_ = Resolver(UserNamePolicy::ConsoleUser);
  qc::testing::TempDir root_;
  // Must stay after root_, whose path it reads. Members go in reverse order, so the override is
  // also dropped before the folder is.
  EnvOverride driveRoot_{"QUELVAR_DRIVE_ROOT", root_.str()};
  EnvOverride programData_{"ProgramData", "C:\\ProgramData"};
  std::shared_ptr<std::vector<std::string>> logLines_ = std::make_shared<std::vector<std::string>>();
};

// Runs each row with empty caches and a clean drive, then checks the name, the error, the queries
// in order and the config file's bytes. A second call then shows whether the name was cached.
TEST_F(UserResolutionTest, UserNameFromQueriesAndStoredFallback) {
  // The resolver's own output is indented while the preset files are compact. A row that expects
  // the compact bytes afterwards therefore also proves that the file was not rewritten.
  const std::string written = "{\n  \"last_logged_in_user\": \"user1\"\n}";
  const std::string storedUser1 = R"({"last_logged_in_user":"user1"})";
  const std::string storedEmpty = R"({"last_logged_in_user":""})";
  using F = UserNamePolicy;
  constexpr F Console = F::ConsoleUser, OrOwnAccount = F::ConsoleUserOrOwnAccount;
  struct Case {
    const char* what;
    F policy;
    FakeReply q1;
    // Without a value the second query is not scripted at all. With one it may still go unasked,
    // which the command list shows.
    std::optional<FakeReply> q2;
    std::optional<std::string> storedBefore;
    std::string name;
    std::optional<std::string> error;
    std::vector<std::string> commands;
    std::optional<std::string> storedAfter;
  };
  // Whether the second query runs depends on the first one's output, not on the name cut from it.
  // Blank output leads on to Q2, but "C:\Users\" counts as an answer with an empty name: Q2 is not
  // asked, and with no config file there is still no error. An empty name is not stored, and the
  // helper policy turns it into "Default".
  const Case cases[] = {
      {"profile path", Console, Prints("C:\\Users\\user1\r\n"), {}, {}, "user1", {}, {Q1}, written},
      {"bare name", Console, Prints("user1"), {}, {}, "user1", {}, {Q1}, written},
      {"query fails, stored", Console, Fails(), {}, storedUser1, "user1", {}, {Q1}, storedUser1},
      {"query fails, nothing stored", Console, Fails(), {}, {}, "", NoConfigError, {Q1}, {}},
      {"query fails, stored empty", Console, Fails(), {}, storedEmpty, "", {}, {Q1}, storedEmpty},
      {"empty output, stored", Console, Prints("\r\n"), {}, storedUser1, "user1", {}, {Q1}, storedUser1},
      {"empty name, nothing stored", Console, Prints("C:\\Users\\"), {}, {}, "", {}, {Q1}, {}},
      {"helper: own account", OrOwnAccount, Fails(), Prints("C:\\Users\\user1\r\n"), {}, "user1", {}, {Q1, Q2},
       written},
      {"helper: console profile", OrOwnAccount, Prints("C:\\Users\\user1"), Fails(), {}, "user1", {}, {Q1}, written},
      {"helper: empty, then stored", OrOwnAccount, Prints(""), Fails(), storedUser1, "user1", {}, {Q1, Q2},
       storedUser1},
      {"helper: nothing anywhere", OrOwnAccount, Fails(), Fails(), {}, "Default", NoConfigError, {Q1, Q2}, {}},
      {"helper: empty name, stored empty", OrOwnAccount, Prints("C:\\Users\\"), Prints("C:\\Users\\x"),
       storedEmpty, "Default", {}, {Q1}, storedEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a name cached by the row before would answer with no query at all.
    qh::ResetUserCachesForTesting();
    // Clears the config file of the previous row, so that a row without storedBefore starts with
    // none.
    fs::remove_all(root_.path() / "C");
    if (c.storedBefore) storeConfig(*c.storedBefore);
    const qh::UserResolver users = Resolver(c.policy);
    FakePowershell ps;
    ps.On(Q1, c.q1);
    if (c.q2) ps.On(Q2, *c.q2);

    qh::UserNameResult result = users.GetSystemUsername();
    EXPECT_EQ(result.name, c.name);
    // Reduces the error to its text, so that "no error" and a certain message are compared in one
    // step.
    EXPECT_EQ(result.error ? std::optional(result.error->text) : std::nullopt, c.error);
    EXPECT_EQ(ps.Commands(), c.commands);
    EXPECT_EQ(configBytes(), c.storedAfter);

    // A real name is kept for the life of the process; without one, the next call asks again.
    bool cached = !c.name.empty() && c.name != qh::DefaultUsername;
    EXPECT_EQ(users.GetSystemUsername().name, c.name);
    // The count covers both calls. "profile path" stays at 1 command, while "helper: nothing
    // anywhere" goes from 2 to 4, because "Default" is a stand-by name and not a cached answer. A
    // name taken from the config file is cached too.
    EXPECT_EQ(ps.Commands().size(), cached ? c.commands.size() : 2 * c.commands.size());
  }
}

// The first call asks for both the user and the disk; the two calls after it must be answered
// without a further query.
TEST_F(UserResolutionTest, FoldersAreBuiltOnceFromUserAndDisk) {
  FakePowershell ps;
  ps.On(Q1, Prints("C:\\Users\\user1\r\n")).On(Disk, Prints("C\r\n"));

  EXPECT_EQ(users_.GetUserHomeDir(), "C:\\Users\\user1");
  EXPECT_EQ(users_.GetAppDataLocation(), "C:\\Users\\user1\\AppData\\Roaming\\Quelvar Connect\\");
  EXPECT_EQ(users_.GetSystemDiskName().value_or("?"), "C");
  EXPECT_EQ(ps.Commands(), (std::vector<std::string>{Q1, Disk}));
  // Queries run in the test's own working folder.
  for (const auto& call : ps.Calls()) EXPECT_EQ(call.cwd, fs::current_path().string()) << call.command;
  EXPECT_TRUE(logLines_->empty());
}

// The stored name is taken as it was saved; the folder trims it.
TEST_F(UserResolutionTest, FailedDiskQueryIsAskedAgainAndPartsAreTrimmed) {
  // The JSON escape decodes to a real tab, so the stored name has white space at both ends.
  storeConfig("{\"last_logged_in_user\": \" user1\\t\"}");
  FakePowershell ps;
  // The disk replies are used in turn: the first query fails and the second prints a padded
  // letter.
  ps.On(Q1, Fails()).On(Disk, std::vector<FakeReply>{Fails(), Prints(" D \n")});

  auto failed = users_.GetSystemDiskName();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Cmd execution error : Command " + Disk + " - Error: exit status 1");
  EXPECT_EQ(users_.GetUserHomeDir(), "D:\\Users\\user1");
  // Repeated on purpose: the command list below must not grow, since the folder is known by now.
  EXPECT_EQ(users_.GetUserHomeDir(), "D:\\Users\\user1");
  // The first Disk is the direct call that failed. The home folder then asks for the user and, as
  // no failure was cached, for the disk again.
  EXPECT_EQ(ps.Commands(), (std::vector<std::string>{Disk, Q1, Disk}));
}

// Connection service without any user or disk: paths fall back on "Default" and drive C.
TEST_F(UserResolutionTest, ConnectionServiceFallsBackToDefaultAndDriveC) {
  FakePowershell ps;
  ps.On(Q1, Fails()).On(Disk, Fails());
  const std::string diskError = "Cmd execution error : Command " + Disk + " - Error: exit status 1";

  ::testing::internal::CaptureStdout();
  // Stdout is compared as a whole, so the two messages must come in this order, user before disk,
  // with no line break between them.
  std::string home = users_.GetUserHomeDir();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "70005 system username cold not be retrieved" + NoConfigError +
                "70006 system disk name cold not be retrieved" + diskError);
  EXPECT_EQ(home, "C:\\Users\\Default");

  EXPECT_EQ(users_.GetAppDataLocation(), "C:\\Users\\Default\\AppData\\Roaming\\Quelvar Connect\\");
  // Read after both path calls: two lines in all, so the second call did not report the failures
  // again.
  EXPECT_EQ(logTails(), (std::vector<std::string>{
                            "[ERROR] -*- 70005 -*- system username cold not be retrieved" + NoConfigError + "\n",
                            "[ERROR] -*- 70006 -*- system disk name cold not be retrieved" + diskError + "\n"}));
  // The fallback name must not reach the config file, where a later run would take it for a real
  // user.
  EXPECT_FALSE(configBytes());
}

TEST_F(UserResolutionTest, HelperServiceHomeIsDefaultWithThe70005Line) {
  // Replaces the fixture's console-only resolver; with this policy both profile queries have to
  // fail before "Default" is used.
  users_ = Resolver(UserNamePolicy::ConsoleUserOrOwnAccount);
  FakePowershell ps;
  ps.On(Q1, Fails()).On(Q2, Fails()).On(Disk, Prints("C"));

  ::testing::internal::CaptureStdout();
  std::string home = users_.GetUserHomeDir();
  // The disk query succeeds here, so only the user's message appears.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "70005 system username cold not be retrieved" + NoConfigError);
  EXPECT_EQ(home, "C:\\Users\\Default");
  EXPECT_EQ(ps.Commands(), (std::vector<std::string>{Q1, Q2, Disk}));
}

// Follows one file through a failed write, a write, a shorter rewrite, a removal and a second
// removal.
TEST_F(UserResolutionTest, TmpFilesLiveInTheRoamingFolder) {
  FakePowershell ps;
  ps.On(Q1, Prints("C:\\Users\\user1\r\n")).On(Disk, Prints("C"));
  const std::string windowsPath = "C:\\Users\\user1\\AppData\\Roaming\\Quelvar Connect\\connect.ovpn";
  // The same file under two names: the resolver reports the Windows path, the test inspects the
  // native one.
  const fs::path native = roamingFolder("user1") / "connect.ovpn";

  // The folder is made by the log writer, not here.
  auto noFolder = users_.WriteToTmp("connect.ovpn", "client\n", 0600);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().text.starts_with("open C:\\Users\\user1")) << noFolder.error().text;
  EXPECT_TRUE(noFolder.error().text.ends_with(": no such file or directory")) << noFolder.error().text;
  EXPECT_EQ(logTails(), std::vector<std::string>{"[ERROR] -*- 60006 -*- " + noFolder.error().text + "\n"});

  fs::create_directories(roamingFolder("user1"));
  auto written = users_.WriteToTmp("connect.ovpn", "client\nremote 127.0.0.1\n", 0600);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, windowsPath);
  // The file holds the VPN profile, so the mode passed in must arrive exactly: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(fs::status(native).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(users_.WriteToTmp("connect.ovpn", "short", 0600));  // truncates the longer content
  std::ifstream in(native, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");

  auto removed = users_.DeleteFileFromTmp("connect.ovpn");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, windowsPath);
  EXPECT_FALSE(fs::exists(native));

  auto again = users_.DeleteFileFromTmp("connect.ovpn");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "remove " + windowsPath + ": no such file or directory");
  // Looks at the last entry because the failed write at the start has already logged one with the
  // same code.
  EXPECT_EQ(logTails().back(), "[ERROR] -*- 60006 -*- " + again.error().text + "\n");
  // Five calls, two of them failing, share a single resolution of user and disk.
  EXPECT_EQ(ps.Commands(), (std::vector<std::string>{Q1, Disk}));
}

// The user may replace any folder below the profile with a link: a file is then neither written
// nor removed through it, and what the link points at keeps its content, mode and owner.
TEST_F(UserResolutionTest, TmpFilesAreNeverReachedThroughALinkedFolder) {
  FakePowershell ps;
  ps.On(Q1, Prints("C:\\Users\\user1\r\n")).On(Disk, Prints("C"));
  // Root's folder with a file of root's; the links lead there from either level.
  const fs::path parent = root_.path() / "system";
  const fs::path target = parent / "Quelvar Connect";
  fs::create_directories(target);
  std::ofstream(target / "connect.ovpn") << "root's own";
  fs::permissions(target / "connect.ovpn", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path roaming = roamingFolder("user1").parent_path();
  // The first pass links the last folder straight to the target. The second links Roaming to the
  // target's parent, where a folder of the same name leads to the same file, so checking the last
  // path part alone would not be enough.
  for (const auto& [link, to] : {std::pair{roamingFolder("user1"), target}, std::pair{roaming, parent}}) {
    SCOPED_TRACE(link.string());
    // remove_all deletes a link itself and does not follow it, so the target survives the change
    // to the second pass.
    fs::remove_all(roaming);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(to, link);
    // Mode 0666 differs from the target's 0600, so a write that followed the link would show in
    // the mode as well as in the content.
    EXPECT_FALSE(users_.WriteToTmp("connect.ovpn", "written through the link", 0666));
    EXPECT_FALSE(users_.DeleteFileFromTmp("connect.ovpn"));
    std::ifstream in(target / "connect.ovpn", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
    EXPECT_EQ(fs::status(target / "connect.ovpn").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Four threads race for the first, uncached answer. The number of queries is left open; what
// counts is that the results agree.
TEST_F(UserResolutionTest, ConcurrentFirstCallsAgreeOnOneFolder) {
  FakePowershell ps;
  ps.On(Q1, Prints("C:\\Users\\user1")).On(Disk, Prints("C"));
  std::vector<std::string> folders(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the vector has its full size beforehand, so the
  // references stay valid.
  for (auto& folder : folders) threads.emplace_back([this, &folder] { folder = users_.GetAppDataLocation(); });
  for (auto& t : threads) t.join();
  for (const auto& folder : folders) EXPECT_EQ(folder, "C:\\Users\\user1\\AppData\\Roaming\\Quelvar Connect\\");
  // The config file must still parse after the concurrent calls; a failed read would show as "?".
  EXPECT_EQ(qh::ReadProgramDataConfigJson("last_logged_in_user").value_or("?"), "user1");
}

TEST(RandomStringTest, DrawsFromTheWholeTableAndDiffers) {
  const std::string table = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string first = qh::RandomString(10);
  std::string second = qh::RandomString(10);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.find_first_not_of(table), std::string::npos) << first;
  // With 62 characters and 10 places there are about 8.4e17 strings, so two even draws practically
  // never match.
  EXPECT_NE(first, second);
  EXPECT_EQ(qh::RandomString(0), "");

  // 20000 draws miss one of 62 characters with a chance far below 1e-100.
  std::string many = qh::RandomString(20000);
  // Comparing sets works both ways: no character of the table is missing and none from outside it
  // appears.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()), std::set<char>(table.begin(), table.end()));
}

}  // namespace
