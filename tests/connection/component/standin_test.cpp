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
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/constants/commands.h"
#include "common/platform/process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using qc::platform::Process;
using qc::platform::ProcessOptions;
using qc::testing::TempDir;
namespace cmd = qc::commands;

struct Outcome {
  qc::platform::ExitStatus status;
  std::string out;
  std::string err;
};

std::string Standin() { return qc::testing::StandinDir() + "/powershell.exe"; }

// Runs a program to its end (30 s at most) and collects what it wrote.
Outcome RunToEnd(ProcessOptions options) {
  auto process = Process::Start(options);
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().text);
  if (!process) return {};
  auto status = process->WaitUntil(Process::Clock::now() + 30s);
  EXPECT_TRUE(status.has_value() && status->has_value()) << "did not end in time";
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

std::filesystem::path CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

bool IsZombie(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(PowershellStandin, TaskkillEndsProcessesByNameOrFirstArgument) {
  TempDir dir;
  ProcessOptions byName;
  byName.program = CopyExecutable("/bin/sleep", dir.path() / "openvpn-test-sleep").string();
  byName.args = {"30"};
  // The kernel calls this one "sleep"; only its first argument carries the openvpn name.
  ProcessOptions byArgument;
  byArgument.program = "/bin/bash";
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

  for (auto* p : {&*a, &*b}) {
    auto status = p->WaitUntil(Process::Clock::now() + 5s);
    ASSERT_TRUE(status && status->has_value()) << "pid " << p->Id() << " still runs";
    EXPECT_EQ((*status)->Text(), "signal: killed");
  }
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
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!IsZombie(zombie->Id()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(IsZombie(zombie->Id()));

  ProcessOptions parent;
  parent.program = CopyExecutable("/bin/bash", dir.path() / "openvpn-test-parent").string();
  parent.args = {"-c", "\"$0\" /c \"$1\"; exit $?", Standin(), std::string(cmd::KillOpenVPN)};
  Outcome result = RunToEnd(parent);
  EXPECT_EQ(result.status.Text(), "exit status 128");
  EXPECT_EQ(result.err, "ERROR: The process \"openvpn*\" not found.\n");
  EXPECT_EQ(result.out, "");
}

TEST(PowershellStandin, RefusesWhatItDoesNotKnowOnOneLine) {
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
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST(PowershellStandin, PrintsProfilesAndTheSystemDiskInWindowsShape) {
  Outcome disk = RunStandin(cmd::SystemDisk);
  EXPECT_EQ(disk.status.Text(), "exit status 0");
  EXPECT_EQ(disk.out, "C\n");

  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  Outcome account = RunStandin(cmd::ProcessAccountProfile);
  EXPECT_EQ(account.status.Text(), "exit status 0");
  EXPECT_EQ(account.out, std::string("C:\\Users\\") + me->pw_name + "\n");

  Outcome console = RunStandin(cmd::ConsoleUserProfile);
  EXPECT_EQ(console.status.Text(), "exit status 0");
  EXPECT_TRUE(std::regex_match(console.out, std::regex(R"(C:\\Users\\[^\\\s]+\n)"))) << console.out;
}

// Linux has no interface metrics and may have no resolver cache: these say so and succeed, so
// the services' tuning steps stay quiet.
TEST(PowershellStandin, NetworkTuningCommandsSucceedWithoutChangingAnything) {
  auto shift = [](std::string_view sign) {
    // The format holds PowerShell braces: fill its one place by hand.
    std::string text(cmd::MetricShiftFormat);
    return text.replace(text.find("{}"), 2, sign);
  };
  for (const std::string& command : {shift("+"), shift("-"), std::string(cmd::TapPriority)}) {
    Outcome result = RunStandin(command);
    EXPECT_EQ(result.status.Text(), "exit status 0") << command;
    EXPECT_NE(result.err.find("no interface metric"), std::string::npos) << result.err;
  }
  Outcome flush = RunStandin(cmd::FlushDNS);
  EXPECT_EQ(flush.status.Text(), "exit status 0") << flush.err;
  EXPECT_TRUE(!flush.out.empty() || !flush.err.empty()) << "the flush should report what it did";
}

// The launch: the stand-in becomes ./openvpn.exe in the working folder, with the quoted Windows
// paths unquoted and mapped, and the token on its standard input.
TEST(PowershellStandin, LaunchBecomesOpenVPNWithMappedPaths) {
  TempDir folder;
  TempDir drives;
  ::setenv("QUELVAR_DRIVE_ROOT", drives.str().c_str(), 1);
  {
    std::ofstream script(folder.path() / "openvpn.exe");
    script << "#!/bin/sh\necho \"pid=$$\"\nfor a in \"$0\" \"$@\"; do echo \"arg=$a\"; done\necho \"stdin=$(cat)\"\n";
  }
  std::filesystem::permissions(folder.path() / "openvpn.exe", std::filesystem::perms::owner_all);

  const std::string profile = "C:\\Users\\o'neil\\AppData\\Roaming\\Quelvar Connect\\connect.ovpn";
  const std::string credentials = "C:\\Users\\o'neil\\AppData\\Roaming\\Quelvar Connect\\Ab3dE6gH9j";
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
  std::istringstream words{std::string(cmd::ConnectFormat)};
  const std::string nativePassword = drives.str() + "/C/ProgramData/Quelvar Connect/run/session/management.pw";
  const std::string paths[] = {nativeProfile, nativeCredentials, nativePassword};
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
  for (const auto& a : expectedArgs) expected += "arg=" + a + "\n";
  expected += "stdin=secret-token\n";
  EXPECT_EQ(process->StandardOutput(), expected);
}

}  // namespace
