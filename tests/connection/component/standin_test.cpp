// The Linux powershell.exe stand-in, run as the services run it: `powershell.exe /c "<command>"`.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/platform/native_path.h"
#include "common/platform/process.h"
#include "connection/support/seat_file.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using qc::platform::Process;
using qc::platform::ProcessOptions;
using qc::testing::EnvOverride;
using qc::testing::TempDir;
using qc::testing::WriteSeatUsers;
namespace cmd = qc::commands;

// What one finished run left behind. RunToEnd returns a default-constructed one after it has
// recorded a failure, so callers can go on to their own checks.
struct Outcome {
  qc::platform::ExitStatus status;
  std::string out;
  std::string err;
};

std::string Standin() { return qc::testing::StandinDir() + "/powershell.exe"; }

// Runs a program to its end (30 s at most) and collects what it wrote.
Outcome RunToEnd(ProcessOptions options) {
  auto process = Process::Start(options);
  // EXPECT and an early return take the place of ASSERT here, because ASSERT can be used only in
  // functions that return void.
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().text);
  if (!process) return {};
  auto status = process->WaitUntil(Process::Clock::now() + 30s);
  EXPECT_TRUE(status.has_value() && status->has_value()) << "did not end in time";
  // The result has two layers: an empty outer one means the wait itself failed, an empty inner one
  // means the process was still running at the deadline.
  if (!status || !status->has_value()) return {};
  return {**status, process->StandardOutput(), process->StandardError()};
}

Outcome RunStandin(std::string_view command, const std::string& cwd = "",
                   std::optional<std::string> input = std::nullopt) {
  ProcessOptions options;
  options.program = Standin();
  options.args = {"/c", std::string(command)};
  options.workingDir = cwd;
  options.stdinText = std::move(input);
  return RunToEnd(options);
}

// Copies a program under a new file name, since the kernel names a process after the file it
// executes. Returns the target so that the call can be used directly as the program path.
std::filesystem::path CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

// The file's bytes; empty text when it does not exist.
std::string ReadText(const std::filesystem::path& path) {
  // A stream that failed to open yields an end iterator at once, which gives the empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the state letter from /proc/<pid>/stat, whose fields start like "42 (name) Z 1". The name
// may itself hold blanks and parentheses, so the search takes the last ')' and looks two
// characters further. A process that is gone has no such file; the text is then empty and the
// answer false.
bool IsZombie(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(PowershellStandin, TaskkillEndsProcessesByNameOrFirstArgument) {
  TempDir dir;
  ProcessOptions byName;
  // The kernel keeps 15 characters of a process name, here "openvpn-test-sl", which still begins
  // with openvpn.
  byName.program = CopyExecutable("/bin/sleep", dir.path() / "openvpn-test-sleep").string();
  byName.args = {"30"};
  // The kernel calls this one "sleep"; only its first argument carries the openvpn name.
  ProcessOptions byArgument;
  byArgument.program = "/bin/bash";
  // exec -a sets the first argument alone; the kernel's name still comes from the file being run.
  byArgument.args = {"-c", "exec -a openvpn-test-renamed sleep 30"};
  ProcessOptions bystander;
  bystander.program = "/bin/sleep";
  bystander.args = {"30"};

  auto a = Process::Start(byName);
  auto b = Process::Start(byArgument);
  auto c = Process::Start(bystander);
  ASSERT_TRUE(a && b && c);
  std::this_thread::sleep_for(200ms);  // let bash exec into sleep

  Outcome result = RunStandin(cmd::KillOpenVPN);
  EXPECT_EQ(result.status.Text(), "exit status 0") << result.err;
  EXPECT_NE(result.out.find("SUCCESS"), std::string::npos);

  // Both must have died from SIGKILL. Their own 30 seconds of sleep would end in an exit status
  // instead, and later than the 5 seconds allowed here.
  for (auto* p : {&*a, &*b}) {
    auto status = p->WaitUntil(Process::Clock::now() + 5s);
    ASSERT_TRUE(status && status->has_value()) << "pid " << p->Id() << " still runs";
    EXPECT_EQ((*status)->Text(), "signal: killed");
  }
  // This wait is meant to run out: the outer value shows that waiting worked, the empty inner one
  // that the bystander is still alive.
  auto untouched = c->WaitUntil(Process::Clock::now() + 100ms);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(untouched->has_value()) << "a process without the name was killed";
}

// Zombies count as gone, and the stand-in never kills the program that ran it.
TEST(PowershellStandin, TaskkillReportsNotFoundWhenOnlyAZombieAndItsParentMatch) {
  TempDir dir;
  ProcessOptions dead;
  dead.program = CopyExecutable("/bin/true", dir.path() / "openvpn-test-zombie").string();
  auto zombie = Process::Start(dead);  // not waited for: it stays a zombie meanwhile
  ASSERT_TRUE(zombie.has_value());
  // The exit of the copied program is not instant, so its state is polled, for 5 seconds at most,
  // before the test relies on it.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!IsZombie(zombie->Id()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(IsZombie(zombie->Id()));

  ProcessOptions parent;
  parent.program = CopyExecutable("/bin/bash", dir.path() / "openvpn-test-parent").string();
  parent.args = {"-c", "\"$0\" /c \"$1\"; exit $?", Standin(), std::string(cmd::KillOpenVPN)};
  Outcome result = RunToEnd(parent);
  // Had the parent been killed, this text would be "signal: killed" rather than an exit status.
  EXPECT_EQ(result.status.Text(), "exit status 128");
  EXPECT_EQ(result.err, "ERROR: The process \"openvpn*\" not found.\n");
  EXPECT_EQ(result.out, "");
}

TEST(PowershellStandin, RefusesWhatItDoesNotKnowOnOneLine) {
  // The apostrophe in o'neil ends the quoted path early, because inside single quotes PowerShell
  // expects it doubled. LaunchBecomesOpenVPNWithMappedPaths covers the doubled form.
  const std::string unquotedPath = fmt::format(fmt::runtime(cmd::ConnectFormat), cmd::OpenVPNExe, "C:\\o'neil", "x", "y");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"unknown command", {"/c", "Get-Process"}},
      {"command with line breaks", {"/c", "Get-Date\r\nGet-Process"}},
      {"single quote not doubled", {"/c", unquotedPath}},
      {"other program in the launch shape",
       {"/c", fmt::format(fmt::runtime(cmd::ConnectFormat), "./other.exe", "C:\\a", "C:\\b", "C:\\c")}},
      {"no /c switch", {std::string(cmd::SystemDisk)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.program = Standin();
    options.args = c.args;
    Outcome result = RunToEnd(options);
    EXPECT_EQ(result.status.Text(), "exit status 1");
    EXPECT_EQ(result.out, "");
    // Needed before the next check: on an empty text, find returns npos and size() - 1 wraps
    // around to the same value, so the comparison would pass.
    ASSERT_FALSE(result.err.empty());
    // The first line break has to be the last character, which means exactly one complete line: in
    // "no\n" both sides are 2.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST(PowershellStandin, PrintsProfilesAndTheSystemDiskInWindowsShape) {
  Outcome disk = RunStandin(cmd::SystemDisk);
  EXPECT_EQ(disk.status.Text(), "exit status 0");
  EXPECT_EQ(disk.out, "C\n");

  // The effective user is looked up, since that is the account the child process runs under as
  // well.
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  Outcome account = RunStandin(cmd::ProcessAccountProfile);
  EXPECT_EQ(account.status.Text(), "exit status 0");
  EXPECT_EQ(account.out, std::string("C:\\Users\\") + me->pw_name + "\n");

  Outcome console = RunStandin(cmd::ConsoleUserProfile);
  EXPECT_EQ(console.status.Text(), "exit status 0");
  // Who sits at the console depends on the machine, so only the shape is checked: one folder below
  // C:\Users, without blanks or backslashes, and one line break.
  EXPECT_TRUE(std::regex_match(console.out, std::regex(R"(C:\\Users\\[^\\\s]+\n)"))) << console.out;
}

// Linux has no interface metrics and may have no resolver cache: these say so and succeed, so
// the services' tuning steps stay quiet.
TEST(PowershellStandin, NetworkTuningCommandsSucceedWithoutChangingAnything) {
  auto shift = [](std::string_view sign) {
    // The format holds PowerShell braces: fill its one place by hand.
    std::string text(cmd::MetricShiftFormat);
    // Replaces the two characters of the first "{}" with the sign; fmt would read the other braces
    // as places too.
    return text.replace(text.find("{}"), 2, sign);
  };
  for (const std::string& command : {shift("+"), shift("-"), std::string(cmd::TapPriority)}) {
    Outcome result = RunStandin(command);
    EXPECT_EQ(result.status.Text(), "exit status 0") << command;
    // The note goes to standard error while the status stays 0, so a caller that looks at the
    // status sees a success.
    EXPECT_NE(result.err.find("no interface metric"), std::string::npos) << result.err;
  }
  Outcome flush = RunStandin(cmd::FlushDNS);
  EXPECT_EQ(flush.status.Text(), "exit status 0") << flush.err;
  // Whether there is a cache to flush depends on the machine, so a message on either stream will
  // do.
  EXPECT_TRUE(!flush.out.empty() || !flush.err.empty()) << "the flush should report what it did";
}

// The bundle's network snapshots, from `ip` and, where it is missing, from the kernel's tables.
// Loopback is on every machine, so both show it.
TEST(PowershellStandin, NetworkSnapshotsShowLoopbackWithOrWithoutIp) {
  TempDir noPrograms;
  for (std::optional<std::string> path : {std::optional<std::string>{}, std::optional(noPrograms.str())}) {
    SCOPED_TRACE(path ? "without ip" : "with ip");
    // Left empty in the first pass, which keeps the real PATH. In the second pass the override is
    // built in place and lives until that pass ends.
    std::optional<EnvOverride> searchPath;
    if (path) searchPath.emplace("PATH", *path);
    for (std::string_view command : {cmd::NetworkConfiguration, cmd::NetworkAdapters}) {
      Outcome result = RunStandin(command);
      EXPECT_EQ(result.status.Text(), "exit status 0") << command << ": " << result.err;
      EXPECT_NE(result.out.find("lo:"), std::string::npos) << command << ":\n" << result.out;
    }
    EXPECT_NE(RunStandin(cmd::NetworkConfiguration).out.find("127.0.0.1/8"), std::string::npos);
    Outcome routes = RunStandin(cmd::RoutingTable);
    EXPECT_EQ(routes.status.Text(), "exit status 0") << routes.err;
    // The IPv4 heading must open the output and the IPv6 heading must start a later line. Routes
    // themselves are not checked, as a machine may have none.
    EXPECT_TRUE(routes.out.starts_with("IPv4 Route Table\n")) << routes.out;
    EXPECT_NE(routes.out.find("\nIPv6 Route Table\n"), std::string::npos) << routes.out;
  }
}

// The launch: the stand-in becomes ./openvpn.exe in the working folder, with the quoted Windows
// paths unquoted and mapped, and the token on its standard input.
TEST(PowershellStandin, LaunchBecomesOpenVPNWithMappedPaths) {
  // Holds the fake openvpn.exe and serves as the working folder of the launch. The other folder is
  // the root for mapped drives; nothing is created in it, as the paths are compared as text and
  // need not exist.
  TempDir folder;
  TempDir drives;
  ::setenv("QUELVAR_DRIVE_ROOT", drives.str().c_str(), 1);
  {
    // The block closes the stream before the launch, as Linux will not execute a file that is open
    // for writing.
    std::ofstream script(folder.path() / "openvpn.exe");
    // Reports its pid, its own path, each argument on a line of its own and its input. cat reads
    // to the end of input, so the script finishes only once its standard input is closed.
    script << "#!/bin/sh\necho \"pid=$$\"\nfor a in \"$0\" \"$@\"; do echo \"arg=$a\"; done\necho \"stdin=$(cat)\"\n";
  }
  std::filesystem::permissions(folder.path() / "openvpn.exe", std::filesystem::perms::owner_all);

  const std::string profile = "C:\\Users\\o'neil\\AppData\\Roaming\\Quelvar Connect\\connect.ovpn";
  const std::string credentials = "C:\\Users\\o'neil\\AppData\\Roaming\\Quelvar Connect\\Ab3dE6gH9j";
  // Doubles each apostrophe, as PowerShell's single quotes require. In o'neil it sits at 1; after
  // the insert, 1 and 2 are both apostrophes and the search resumes at 3. Resuming any earlier
  // would find the new one again and never end.
  auto quoted = [](std::string path) {
    for (size_t at = path.find('\''); at != std::string::npos; at = path.find('\'', at + 2)) path.insert(at, "'");
    return path;
  };
  const std::string password = "C:\\ProgramData\\Quelvar Connect\\run\\session\\management.pw";
  const std::string command = fmt::format(fmt::runtime(cmd::ConnectFormat), cmd::OpenVPNExe, quoted(profile),
                                          quoted(credentials), quoted(password));

  // The words OpenVPN must receive, read off the same format.
  const std::string nativeProfile = drives.str() + "/C/Users/o'neil/AppData/Roaming/Quelvar Connect/connect.ovpn";
  const std::string nativeCredentials = drives.str() + "/C/Users/o'neil/AppData/Roaming/Quelvar Connect/Ab3dE6gH9j";
  std::vector<std::string> expectedArgs;
  // The format is split at blanks before the paths go in. "Quelvar Connect" contains a blank, so
  // splitting the finished command would cut each path in two, whereas OpenVPN must get it as one
  // argument.
  std::istringstream words{std::string(cmd::ConnectFormat)};
  const std::string nativePassword = drives.str() + "/C/ProgramData/Quelvar Connect/run/session/management.pw";
  const std::string paths[] = {nativeProfile, nativeCredentials, nativePassword};
  // The quoted places are filled from left to right, so paths[] has to keep the order of the
  // fmt::format call above: profile, credentials, password.
  size_t nextPath = 0;
  for (std::string word; words >> word;) {
    if (word == "{}") expectedArgs.emplace_back(cmd::OpenVPNExe);
    else if (word == "'{}'") expectedArgs.push_back(paths[nextPath++]);
    else expectedArgs.push_back(word);
  }

  ProcessOptions options;
  options.program = Standin();
  options.args = {"/c", command};
  options.workingDir = folder.str();
  options.stdinText = "secret-token";
  auto process = Process::Start(options);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  auto status = process->WaitUntil(Process::Clock::now() + 30s);
  ::unsetenv("QUELVAR_DRIVE_ROOT");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->Text(), "exit status 0") << process->StandardError();

  std::string expected = "pid=" + std::to_string(process->Id()) + "\n";  // the same process: exec, not a child
  // For a script, $0 is the path it was executed by, so the program word is compared along with
  // the arguments.
  for (const auto& a : expectedArgs) expected += "arg=" + a + "\n";
  expected += "stdin=secret-token\n";
  EXPECT_EQ(process->StandardOutput(), expected);
}

}  // namespace

namespace {

TEST(PowershellStandin, ServiceQueryFollowsTheUnitFolder) {
  TempDir units;
  EnvOverride unitDir{"QUELVAR_SYSTEMD_UNIT_DIR", units.str()};

  // The unit folder is still empty here. The refusal is expected on standard output, not on
  // standard error, together with status 1.
  Outcome absent = RunStandin(cmd::QueryHelperService);
  EXPECT_EQ(absent.status.Text(), "exit status 1");
  EXPECT_EQ(absent.out,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");

  // Another service's unit does not count.
  std::ofstream(units.path() / "quelvar-connect-service.service") << "[Unit]\n";
  EXPECT_EQ(RunStandin(cmd::QueryHelperService).status.Text(), "exit status 1");

  // The temporary stream is destroyed at the end of the statement, so the unit is on disk before
  // the query runs. A bare [Unit] line is enough for the service to count as installed.
  std::ofstream(units.path() / "quelvar-helper-service.service") << "[Unit]\n";
  Outcome known = RunStandin(cmd::QueryHelperService);
  EXPECT_EQ(known.status.Text(), "exit status 0") << known.err;
  EXPECT_NE(known.out.find("SERVICE_NAME: quelvar-helper-service\n"), std::string::npos) << known.out;
}

// Who sits at the seat, from a utmp file of the test's own. The console profile falls back to
// the user behind sudo; the logged-on user query must not, or a log-off would look like a user.
TEST(PowershellStandin, LoggedOnUserIsTheLocalSeatsOwnerOrNobody) {
  TempDir dir;
  const std::string seat = (dir.path() / "utmp").string();
  EnvOverride utmp{"QUELVAR_UTMP_FILE", seat};
  EnvOverride sudo{"SUDO_USER", "carol"};
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  struct Case {
    std::vector<std::string> users;
    std::string loggedOn;
    std::string profile;
  };
  const std::vector<Case> cases = {
      {{}, "", "C:\\Users\\carol\n"},
      {{"alice"}, std::string(host) + "\\alice\n", "C:\\Users\\alice\n"},
      {{"bob", "alice"}, std::string(host) + "\\bob\n", "C:\\Users\\bob\n"},
      // Names that cannot be one path step or one line name nobody.
      {{"\r\r", "..", "a/b", "c\\d", "alice"}, std::string(host) + "\\alice\n", "C:\\Users\\alice\n"},
      {{"x\ny"}, "", "C:\\Users\\carol\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.users));
    ASSERT_TRUE(WriteSeatUsers(seat, c.users));
    Outcome user = RunStandin(cmd::LoggedOnUser);
    EXPECT_EQ(user.status.Text(), "exit status 0") << user.err;
    EXPECT_EQ(user.out, c.loggedOn);
    EXPECT_EQ(RunStandin(cmd::ConsoleUserProfile).out, c.profile);
  }
}

// The verbs run ./<exe> in the working folder: a script there records its arguments and fails
// "install" with status 3.
TEST(PowershellStandin, ServiceVerbLinesRunTheExecutableOfTheWorkingFolder) {
  TempDir folder;
  const std::string journal = (folder.path() / "journal").string();
  {
    // Only the helper's executable is created. The connect one stays absent, which the cases with
    // the "missing" text depend on.
    std::ofstream script(folder.path() / std::string(cmd::HelperServiceExe));
    // The verb is the second argument, after -service. The journal line is written before the
    // exit, so a failing install is recorded too.
    script << "#!/bin/sh\necho \"$*\" >> '" << journal << "'\n[ \"$2\" = install ] && exit 3\nexit 0\n";
  }
  std::filesystem::permissions(folder.path() / std::string(cmd::HelperServiceExe), std::filesystem::perms::owner_all);
  auto one = [](std::string_view exe, std::string_view verb) { return qc::text::Fill(cmd::ServiceVerbFormat, {exe, verb}); };
  // The format names the executable once per verb, hence exe twice.
  auto two = [](std::string_view exe, std::string_view a, std::string_view b) {
    return qc::text::Fill(cmd::TwoServiceVerbsFormat, {exe, a, exe, b});
  };
  const std::string helper(cmd::HelperServiceExe);
  const std::string connect(cmd::ConnectServiceExe);

  struct Case {
    std::string command;
    std::string status;
    std::string journal;
    std::string err;
  };
  const std::string missing = ".\\" + connect + " : The term '.\\" + connect +
                              "' is not recognized as the name of a cmdlet, function, script file, or operable "
                              "program.\n";
  // A line with two verbs runs both whatever the first one returns, and ends with the status of
  // the last: install (3) then start (0) gives 0, stop (0) then install (3) gives 3. With the
  // executable absent, each verb adds its own error, so two verbs give the text twice.
  const std::vector<Case> cases = {
      {one(helper, "start"), "exit status 0", "-service start\n", ""},
      {one(helper, "install"), "exit status 3", "-service install\n", ""},
      {two(helper, "install", "start"), "exit status 0", "-service install\n-service start\n", ""},
      {two(helper, "stop", "install"), "exit status 3", "-service stop\n-service install\n", ""},
      {one(connect, "stop"), "exit status 1", "", missing},
      {two(connect, "install", "start"), "exit status 1", "", missing + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The script appends, so the previous case's lines have to go. If nothing runs, the file stays
    // absent and ReadText gives the empty text that the "missing" cases expect.
    std::filesystem::remove(journal);
    Outcome result = RunStandin(c.command, folder.str());
    EXPECT_EQ(result.status.Text(), c.status);
    EXPECT_EQ(ReadText(journal), c.journal);
    EXPECT_EQ(result.err, c.err);
  }

  // Only the texts the services send: no other verb, folder spelling or pair of executables.
  for (const std::string& other : {one(helper, "restart"), "./" + helper + " -service start",
                                   ".\\" + helper + " -service  start",
                                   qc::text::Fill(cmd::TwoServiceVerbsFormat, {helper, "stop", connect, "start"})}) {
    SCOPED_TRACE(other);
    std::filesystem::remove(journal);
    Outcome result = RunStandin(other, folder.str());
    EXPECT_EQ(result.status.Text(), "exit status 1");
    EXPECT_NE(result.err.find("does not know"), std::string::npos) << result.err;
    // The executable does exist for most of these texts, so the empty journal shows that the line
    // was refused before anything ran.
    EXPECT_EQ(ReadText(journal), "");
  }
}

// The connection service's kill hits only processes running the file of the install folder:
// copies of sleep named like the service stand in for other builds and for the service itself.
TEST(PowershellStandin, TaskkillOfTheServiceHitsOnlyItsOwnProgram) {
  TempDir dir;
  TempDir drives;
  EnvOverride driveRoot{"QUELVAR_DRIVE_ROOT", drives.str()};
  std::filesystem::create_directories(dir.path() / "other-build");
  std::filesystem::create_directories(dir.path() / "this-build");
  // Starts a copy of sleep from the given build's folder. Both copies have the same file name, so
  // the path of the running file is what tells the processes apart.
  auto start = [&](const char* build) {
    ProcessOptions options;
    options.program =
        CopyExecutable("/bin/sleep", dir.path() / build / "quelvar-connect-service").string();
    options.args = {"30"};
    auto process = Process::Start(options);
    EXPECT_TRUE(process.has_value());
    return process;
  };
  auto otherBuild = start("other-build");
  ASSERT_TRUE(otherBuild.has_value());
  // Waits 100 ms and is true if the process has not ended by then; a failed wait counts as false.
  auto stillRuns = [](Process& p) {
    auto status = p.WaitUntil(Process::Clock::now() + 100ms);
    return status.has_value() && !status->has_value();
  };

  // No program in the install folder: nothing is ours to kill.
  Outcome none = RunStandin(cmd::KillConnectService);
  EXPECT_EQ(none.status.Text(), "exit status 128");
  EXPECT_EQ(none.err, "ERROR: The process \"quelvar-connect-service.exe\" not found.\n");
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(stillRuns(*otherBuild));

  // The install folder's executable is a link to this build's copy.
  auto thisBuild = start("this-build");
  ASSERT_TRUE(thisBuild.has_value());
  const std::filesystem::path installed =
      qc::platform::NativePath(qc::text::Fill(cmd::ConnectServiceFolderFormat, {"C"}) + "\\" +
                               std::string(cmd::ConnectServiceExe));
  std::filesystem::create_directories(installed.parent_path());
  // The process was started from the real file, not through this link, so a match requires
  // following the link to its target.
  std::filesystem::create_symlink(dir.path() / "this-build/quelvar-connect-service", installed);

  Outcome killed = RunStandin(cmd::KillConnectService);
  EXPECT_EQ(killed.status.Text(), "exit status 0") << killed.err;
  // The name is the kernel's, cut to 15 characters: "quelvar-connect-service" becomes
  // "quelvar-connect". The pid shows which of the two processes was hit.
  EXPECT_EQ(killed.out, "SUCCESS: The process \"quelvar-connect\" with PID " + std::to_string(thisBuild->Id()) +
                            " has been terminated.\n");
  auto status = thisBuild->WaitUntil(Process::Clock::now() + 5s);
  ASSERT_TRUE(status && status->has_value()) << "this build's process still runs";
  EXPECT_EQ((*status)->Text(), "signal: killed");
  EXPECT_TRUE(stillRuns(*otherBuild)) << "another build's process of the same name was killed";
}

}  // namespace
