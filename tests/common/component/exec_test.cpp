// The command runner and the process seam, driven through the scripted fake powershell.exe.
#include "common/helpers/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/process.h"
#include "support/env_override.h"
#include "support/fake_powershell.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qc::helpers::NoTimeout;
using qc::testing::EnvOverride;
using qc::testing::FakePowershell;
using qc::testing::FakeReply;
using qc::testing::TempDir;
using Clock = std::chrono::steady_clock;

// One log line reduced to what the tests compare. The defaulted == checks all three strings, so a
// whole vector of entries can be compared in one EXPECT_EQ.
struct LogEntry {
  std::string level;
  std::string code;
  std::string msg;
  bool operator==(const LogEntry&) const = default;
};

// Lets gtest show an entry when a comparison fails. PrintToString quotes and escapes the message,
// so a trailing space or line break is visible in the output.
std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << "[" << e.level << "] " << e.code << " " << testing::PrintToString(e.msg);
}

// Keeps the logger's finished lines, split back into level, code and message.
class CapturedLog {
 public:
  // The logger owns the writer, but the lines live in the CapturedLog it refers to, so a test can
  // read them at any time. The CapturedLog must therefore outlive the writer; the fixture's
  // TearDown swaps the writer out before its members are destroyed.
  class Writer : public qc::helpers::LogWriter {
   public:
    explicit Writer(CapturedLog& log) : log_(log) {}
    qc::Status Write(std::string_view line) override {
      // Tests log from several threads at once, and the line is only a view, so it is copied into
      // the vector under the lock.
      std::lock_guard lock(log_.mutex_);
      log_.lines_.emplace_back(line);
      return {};
    }

   private:
    CapturedLog& log_;
  };

  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> entries;
    // A line has the form "time -*- [LEVEL] -*- code -*- message". Only the first three separators
    // are searched for, so a message that contains the separator itself stays whole.
    constexpr std::string_view sep = " -*- ";
    for (const auto& line : lines_) {
      size_t a = line.find(sep);
      size_t b = line.find(sep, a + sep.size());
      size_t c = line.find(sep, b + sep.size());
      // For "T -*- [INFO] -*- 30 -*- x", a is 1 and b is 12: the level starts at 1 + 5 + 1 = 7 and
      // is 12 - 1 - 5 - 2 = 4 characters long, which gives "INFO".
      std::string level = line.substr(a + sep.size() + 1, b - a - sep.size() - 2);  // without [ ]
      std::string code = line.substr(b + sep.size(), c - b - sep.size());
      std::string msg = line.substr(c + sep.size());
      // Exactly one character goes, so a message that ends in a line break of its own keeps it;
      // the expected start entries in FailureTable rely on that.
      msg.pop_back();  // the line's own line break
      entries.push_back({level, code, msg});
    }
    return entries;
  }

 private:
  // Mutable so that the const Entries can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Changes the working folder of the whole process, not of one thread, and restores it on every way
// out, including an ASSERT that returns early.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// True once `pid` has been reaped (or never was ours to see); zombies still count as present.
bool GoneWithin(long pid, std::chrono::milliseconds limit) {
  // Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH counts as gone,
  // since a failure such as EPERM would mean the process is still there. The pid is polled every
  // 10 ms, and false means it was still present at the limit.
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Unlike GoneWithin, this counts a zombie as ended. That suits a grandchild, which this process
// cannot reap itself and which may stay a zombie until whoever inherited it does so.
bool IsRunning(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter follows the program name, which stands in parentheses and may hold a ')'
  // itself, hence the search from the end. In "42 (sh) Z 1" the last ')' is at 6 and the letter at
  // 8, so the result is false. A missing file gives empty text and also false.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Runs a real CommandRunner against the fake PowerShell, with the log captured and Windows drives
// mapped into a temporary folder. SetUp creates the folder that the tests pass as C:\work.
class ExecuteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qc::helpers::logger().SetWriter(std::make_unique<CapturedLog::Writer>(log_));
    std::filesystem::create_directories(drives_.path() / "C" / "work");
  }
  void TearDown() override {
    // The captured writer points into log_, so it has to leave the logger before this fixture is
    // destroyed; later log lines go to standard error.
    qc::helpers::logger().SetWriter(std::make_unique<qc::helpers::StderrWriter>());
  }

  // The connection service's runner; a test names another one where it needs it.
  qc::Result<std::string> ExecuteCommand(std::string_view command, std::string_view execPath,
                                         std::chrono::milliseconds timeout,
                                         std::optional<bool> logStatus = std::nullopt) const {
    return runner_.ExecuteCommand(command, execPath, timeout, logStatus);
  }

  // The native path behind a drive path: the sub-path "C/missing" stands for C:\missing.
  std::string Native(const std::string& sub) const { return (drives_.path() / sub).string(); }

  // Not const, because one test replaces it with a runner that announces the working folder.
  qc::helpers::CommandRunner runner_{qc::helpers::RunnerOptions{.announceWorkingFolder = false}};
  CapturedLog log_;
  TempDir drives_;
  // Must stay below drives_: members are initialised in order of declaration, and this one reads
  // the path of that folder. They are destroyed in reverse, so the variable is restored before the
  // folder object goes.
  EnvOverride driveRoot_{"QUELVAR_DRIVE_ROOT", drives_.str()};
  FakePowershell fake_;
};

TEST_F(ExecuteCommandTest, PassesTheCommandUnchangedAndReturnsTrimmedOutput) {
  const std::string command(qc::commands::ConsoleUserProfile);  // quotes, $ and braces
  fake_.On(command, FakeReply{.stdoutText = "  abc\r\n"});
  // The calls with and without a limit must behave alike here, so the same reply is checked
  // through both.
  for (auto limit : {NoTimeout, std::chrono::milliseconds(5000)}) {
    auto out = ExecuteCommand(command, "", limit);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(*out, "abc");
  }
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The command arrives as one argument after "/c", with its quotes, $ and braces intact; any
  // splitting or expansion on the way would change this vector.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/c", command}));
  EXPECT_EQ(calls[0].stdinText, "");
  // With logStatus absent, a successful call logs nothing, whether or not it has a limit.
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ExecuteCommandTest, StandardErrorIsIgnoredWhenTheStatusIsZero) {
  fake_.On("warn", FakeReply{.stdoutText = "ok\n", .stderrText = "Write-Error: something\n"});
  auto out = ExecuteCommand("warn", "", std::chrono::milliseconds(5000));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok");
}

// Every row of the failure table, with the log entries for logStatus false, absent and true.
TEST_F(ExecuteCommandTest, FailureTable) {
  fake_.On("fail", FakeReply{.stdoutText = "partial\n", .stderrText = "boom\n", .exitCode = 1});
  fake_.On("hang", FakeReply{.stdoutText = "early\n", .delayMs = 20000});
  TempDir noPowershell;

  const std::string folder = "C:\\work";
  auto start = [&](const std::string& command) {
    return LogEntry{"INFO", "30", "Command :  " + command + " - Executed Path: " + folder + " \n"};
  };
  const std::string notFound = "exec: \"powershell.exe\": executable file not found in $PATH";
  const std::string failNoLimit = "Cmd execution error : Command fail - Error: exit status 1";

  struct Row {
    std::string name;
    std::string command;
    std::chrono::milliseconds limit;
    std::optional<bool> logStatus;
    bool withoutPowershell;
    std::string error;
    std::vector<LogEntry> entries;
  };
  const auto limit = std::chrono::milliseconds(5000);
  const auto shortLimit = std::chrono::milliseconds(300);
  // A command without a limit of its own that hangs is ended by the backstop, its failure
  // worded as one without a limit.
  runner_ = qc::helpers::CommandRunner(qc::helpers::RunnerOptions{.backstop = shortLimit});
  const std::string hungNoLimit = "Cmd execution error : Command hang - Error: context deadline exceeded";
  const std::vector<Row> rows = {
      {"no limit, hung past the backstop, logged", "hang", NoTimeout, false, false, hungNoLimit,
       {start("hang"), start("hang"), {"ERROR", "70008", hungNoLimit}}},
      {"no limit, hung past the backstop, silent", "hang", NoTimeout, std::nullopt, false, hungNoLimit, {}},
      {"cannot start, logged", "fail", NoTimeout, false, true, notFound,
       {start("fail"), {"ERROR", "70007", "Cmd start error : " + notFound}}},
      {"cannot start with limit, logged", "fail", limit, false, true, notFound,
       {start("fail"), {"ERROR", "70007", "Cmd start error : " + notFound}}},
      {"cannot start, silent", "fail", NoTimeout, std::nullopt, true, notFound, {}},
      {"non-zero exit, no limit, logged", "fail", NoTimeout, false, false, failNoLimit,
       {start("fail"), start("fail"), {"ERROR", "70008", failNoLimit}}},
      {"non-zero exit, no limit, silent", "fail", NoTimeout, std::nullopt, false, failNoLimit, {}},
      {"non-zero exit, no limit, true", "fail", NoTimeout, true, false, failNoLimit, {}},
      {"non-zero exit, limit, logged", "fail", limit, false, false, "exit status 1",
       {start("fail"), start("fail"), {"ERROR", "70008", "Cmd execution error : exit status 1"}}},
      {"non-zero exit, limit, silent", "fail", limit, std::nullopt, false, "exit status 1", {start("fail")}},
      {"non-zero exit, limit, true", "fail", limit, true, false, "exit status 1", {start("fail")}},
      {"limit reached, logged", "hang", shortLimit, false, false, "context deadline exceeded", {start("hang")}},
      {"limit reached, silent", "hang", shortLimit, std::nullopt, false, "context deadline exceeded", {}},
      {"limit reached, true", "hang", shortLimit, true, false, "context deadline exceeded", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    std::optional<EnvOverride> path;
    if (row.withoutPowershell) path.emplace("PATH", noPowershell.str());
    auto out = row.logStatus ? ExecuteCommand(row.command, folder, row.limit, *row.logStatus)
                             : ExecuteCommand(row.command, folder, row.limit);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().text, row.error);
    EXPECT_EQ(log_.Entries(), row.entries);
  }
}

// The installer's wait has no end: it outlasts the backstop that ends every other command.
TEST_F(ExecuteCommandTest, UnboundedCommandOutlastsTheBackstop) {
  fake_.On("slow", FakeReply{.stdoutText = "done\n", .delayMs = 800});
  runner_ = qc::helpers::CommandRunner(qc::helpers::RunnerOptions{.backstop = std::chrono::milliseconds(200)});
  auto out = ExecuteCommand("slow", "", qc::helpers::Unbounded);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "done");
}

TEST_F(ExecuteCommandTest, MissingWorkingFolderIsAStartError) {
  auto out = ExecuteCommand("anything", "C:\\missing", NoTimeout, false);
  ASSERT_FALSE(out.has_value());
  const std::string expected = "chdir " + Native("C/missing") + ": no such file or directory";
  EXPECT_EQ(out.error().text, expected);
  // The first entry is the start line: the command is announced before the folder is found to be
  // missing.
  ASSERT_EQ(log_.Entries().size(), 2u);
  EXPECT_EQ(log_.Entries()[1], (LogEntry{"ERROR", "70007", "Cmd start error : " + expected}));
  // The failure comes before the program runs, so the fake has recorded no call.
  EXPECT_TRUE(fake_.Calls().empty());
}

// At the limit the whole group ends and the call returns at once, even while a grandchild holds
// the output pipe; one in a group of its own is out of reach and left running.
TEST_F(ExecuteCommandTest, LimitReturnsPromptlyWhileAGrandchildHoldsThePipe) {
  // Both rounds leave a grandchild that sleeps for 30 seconds with the output pipe open. Waiting
  // for end of file on that pipe would take all of that time, so only a return that does not
  // depend on it can meet the bound below.
  for (bool ownGroup : {false, true}) {
    SCOPED_TRACE(ownGroup ? "grandchild in its own group" : "grandchild in the child's group");
    const std::string command = ownGroup ? "hang-escaped" : "hang-grouped";
    fake_.On(command, FakeReply{.stdoutText = "x\n", .delayMs = 30000, .grandchildSleepS = 30,
                                .grandchildOwnGroup = ownGroup});
    const auto limit = std::chrono::milliseconds(500);
    auto began = Clock::now();
    auto out = ExecuteCommand(command, "", limit);
    auto took = Clock::now() - began;
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text, "context deadline exceeded");
    // At most 1200 ms for a 500 ms limit: the slack covers the kill and a slow machine, and is
    // still far from the 30 seconds of the sleepers.
    EXPECT_LT(took, limit + 700ms);

    auto calls = fake_.Calls();
    ASSERT_FALSE(calls.empty());
    const auto& call = calls.back();
    // Also guards the kill below: a pid of 0 would address the process group of the test itself.
    ASSERT_GT(call.grandchildPid, 0);
    // GoneWithin counts zombies as present, so this proves that the runner has reaped its child as
    // well as killed it.
    EXPECT_TRUE(GoneWithin(call.pid, 3000ms)) << "PowerShell was neither ended nor reaped";
    if (ownGroup) {
      EXPECT_TRUE(IsRunning(call.grandchildPid));
      ::kill(static_cast<pid_t>(call.grandchildPid), SIGKILL);
    } else {
      // The signal takes effect some time after the call has returned, so the end is waited for
      // rather than checked once.
      auto until = Clock::now() + 3000ms;
      while (IsRunning(call.grandchildPid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(IsRunning(call.grandchildPid)) << "the kill did not reach the process group";
    }
  }
}

// Without a limit the call ends with the child; output held open by what it left behind is not
// waited for.
TEST_F(ExecuteCommandTest, NoLimitDoesNotWaitForALeftoverHoldingThePipe) {
  // The child exits at once, while the grandchild, in a group of its own, keeps the output open
  // for 30 seconds.
  fake_.On("spawn", FakeReply{.stdoutText = "done\n", .grandchildSleepS = 30, .grandchildOwnGroup = true});
  auto began = Clock::now();
  auto out = ExecuteCommand("spawn", "", NoTimeout);
  auto took = Clock::now() - began;
  auto calls = fake_.Calls();
  // Done before the assertions, because a failing ASSERT returns from the test and would leave the
  // sleeper behind. The check for a pid above 0 keeps the signal from going to the test's own
  // group.
  if (!calls.empty() && calls.back().grandchildPid > 0) ::kill(static_cast<pid_t>(calls.back().grandchildPid), SIGKILL);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(*out, "done");
  EXPECT_LT(took, 2000ms);
}

TEST_F(ExecuteCommandTest, WorkingFolderIsResolvedLikeWindows) {
  TempDir cwd;
  std::filesystem::create_directories(cwd.path() / "lib" / "win" / "openvpn");
  // Declared after cwd and so destroyed first: the process has left the temporary folder before
  // that object goes.
  ScopedCwd inside(cwd.path());
  // The answer for a command that was not scripted with On, such as "where" below.
  fake_.Default(FakeReply{.stdoutText = "ok"});
  struct Case {
    std::string execPath;
    std::filesystem::path expected;
  };
  // An empty path means the current folder, a relative one is taken from the current folder, and
  // one with a drive letter from the mapped drive.
  const std::vector<Case> cases = {
      {"", cwd.path()},
      {std::string(qc::commands::OpenVPNFolder), cwd.path() / "lib" / "win" / "openvpn"},
      {"C:\\work", drives_.path() / "C" / "work"},
  };
  for (const auto& c : cases) {
    auto out = ExecuteCommand("where", c.execPath, NoTimeout);
    ASSERT_TRUE(out.has_value()) << c.execPath << ": " << out.error().text;
    ASSERT_FALSE(fake_.Calls().empty());
    // The expected path is made canonical because the child may report its folder with symbolic
    // links resolved, as when the temporary folder lies behind one.
    EXPECT_EQ(std::filesystem::path(fake_.Calls().back().cwd), std::filesystem::canonical(c.expected))
        << "execPath " << c.execPath;
  }
}

TEST_F(ExecuteCommandTest, AnnouncingRunnerPrintsTheFolderAndWordsFailuresAlike) {
  runner_ = qc::helpers::CommandRunner(qc::helpers::RunnerOptions{.announceWorkingFolder = true});
  fake_.On("ok", FakeReply{.stdoutText = "fine"}).On("fail", FakeReply{.exitCode = 2});

  testing::internal::CaptureStdout();
  auto ok = ExecuteCommand("ok", "C:\\work", NoTimeout);
  auto failed = ExecuteCommand("fail", "", NoTimeout);
  // Ends the capture before the first ASSERT, so a failure cannot leave standard output
  // redirected. The text covers both calls.
  std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "fine");
  // The folder is printed as the caller wrote it, not as the native path it maps to.
  EXPECT_EQ(printed, "C:\\work\n\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "Cmd execution error : Command fail - Error: exit status 2");
}

// Concurrent calls each get their own child, output and exit status.
TEST_F(ExecuteCommandTest, ConcurrentCallsKeepTheirOwnResults) {
  // 8 threads with 6 calls each make 48 children. Calls 0 and 3 of each thread fail with status 3,
  // and odd calls have a limit, so failure and success both occur with and without one.
  constexpr int threads = 8;
  constexpr int perThread = 6;
  auto name = [](int t, int i) { return "call-" + std::to_string(t) + "-" + std::to_string(i); };
  // All replies are scripted before the first thread starts, so the workers only run commands.
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i)
      fake_.On(name(t, i), FakeReply{.stdoutText = name(t, i) + "\n", .exitCode = i % 3 == 0 ? 3 : 0});

  // Each worker writes to its own slot, so no lock is needed; the findings are asserted on the
  // main thread once all workers have been joined.
  std::vector<std::string> problems[threads];
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        auto limit = i % 2 ? std::chrono::milliseconds(10000) : NoTimeout;
        auto out = ExecuteCommand(name(t, i), "", limit);
        bool shouldFail = i % 3 == 0;
        // Searched for rather than compared, since the error has a longer wording without a limit
        // than with one.
        if (shouldFail && (out.has_value() || out.error().text.find("exit status 3") == std::string::npos))
          problems[t].push_back(name(t, i) + " should have failed with status 3");
        if (!shouldFail && (!out.has_value() || *out != name(t, i)))
          problems[t].push_back(name(t, i) + " gave " + (out ? *out : out.error().text));
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& p : problems) EXPECT_TRUE(p.empty()) << testing::PrintToString(p);
  // Each call must have started a child of its own, with none lost or shared.
  EXPECT_EQ(fake_.Calls().size(), static_cast<size_t>(threads * perThread));
}

// The seam itself, as the OpenVPN launcher uses it: input from a text, output into a file.
class ProcessTest : public ::testing::Test {
 protected:
  // The same program and arguments that the command runner passes, but handed straight to Process.
  qc::platform::ProcessOptions Options(const std::string& command) {
    qc::platform::ProcessOptions options;
    options.program = "powershell.exe";
    options.args = {"/c", command};
    return options;
  }
  FakePowershell fake_;
  TempDir dir_;
};

TEST_F(ProcessTest, FeedsInputAndWritesOutputToAnOpenFile) {
  fake_.On("launch", FakeReply{.stdoutText = "line one\nline two\n", .stderrText = "noise\n"});
  const std::string logPath = (dir_.path() / "last_connection.log").string();
  int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  auto options = Options("launch");
  options.stdinText = "secret-token";
  // The child writes through its own copy of the descriptor, so the test can close fd right after
  // the start, before any assertion could return early.
  options.stdoutTarget = qc::platform::OutputTarget::ToFile(fd);
  options.stderrTarget = qc::platform::OutputTarget::Discard();
  auto process = qc::platform::Process::Start(options);
  ::close(fd);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  auto status = process->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success());

  std::ifstream log(logPath);
  // Exactly the standard output: the "noise" sent to standard error was discarded and must not
  // show up in the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "line one\nline two\n");
  ASSERT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(fake_.Calls()[0].stdinText, "secret-token");
}

TEST_F(ProcessTest, DetachedProcessRunsOnAndIsFedByItself) {
  fake_.On("launch", FakeReply{.stdoutText = "started\n", .delayMs = 200});
  auto options = Options("launch");
  options.stdinText = std::string(200000, 't');  // more than a pipe holds: needs the background feeder
  auto process = qc::platform::Process::Start(options);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  // Nobody calls Wait from here on, so feeding the rest of the input and reaping the child must
  // both happen in the background.
  process->Detach();

  auto until = Clock::now() + 5000ms;
  while (fake_.Calls().empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fake_.Calls().size(), 1u);
  // The whole text has to arrive; a feeder that stopped at the detach would leave it short.
  EXPECT_EQ(fake_.Calls()[0].stdinText.size(), 200000u);
  EXPECT_TRUE(GoneWithin(fake_.Calls()[0].pid, 3000ms)) << "the detached process was not reaped";
}

// A descriptor the service holds without close-on-exec (a library's socket) never reaches a
// child: a long-lived child would keep it open past the service's own end.
TEST_F(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Above the standard streams, so finding this number in the child can only mean that it leaked.
  ASSERT_GE(leaky, 3);
  {
    // The inner block closes the script before it is started: the text must be on disk, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream script(dir_.path() / "fds.sh");
    // "$$" is the shell's own pid, so the listing shows the descriptors the shell holds rather
    // than those of ls.
    script << "#!/bin/sh\nls /proc/$$/fd\n";
  }
  std::filesystem::permissions(dir_.path() / "fds.sh", std::filesystem::perms::owner_all);
  qc::platform::ProcessOptions options;
  options.program = (dir_.path() / "fds.sh").string();
  auto process = qc::platform::Process::Start(options);
  ::close(leaky);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  ASSERT_TRUE(process->Wait().has_value());
  // The shell's own listing opens one descriptor of its own (the folder it reads), above 2.
  std::istringstream listed(process->StandardOutput());
  std::vector<int> fds;
  // One number per line is read until the text ends.
  for (int fd; listed >> fd;) fds.push_back(fd);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << process->StandardOutput();
}

TEST_F(ProcessTest, KillEndsTheChildAndItsStatusSaysSo) {
  fake_.On("hang", FakeReply{.delayMs = 30000});
  auto process = qc::platform::Process::Start(Options("hang"));
  ASSERT_TRUE(process.has_value());
  // The outer result tells whether waiting worked; the inner optional stays empty while the child
  // runs. A wait that times out leaves the process usable, as the kill and the second wait show.
  auto early = process->WaitUntil(Clock::now() + 200ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value()) << "should still run";
  ASSERT_TRUE(process->Kill().has_value());
  auto status = process->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Success());
  // An end by signal is worded differently from an exit status, so callers can tell a killed child
  // from one that failed.
  EXPECT_EQ(status->Text(), "signal: killed");
}

TEST_F(ProcessTest, ProgramWithAFolderIsTakenFromTheWorkingFolder) {
  std::filesystem::create_directories(dir_.path() / "bin");
  {
    std::ofstream script(dir_.path() / "bin" / "tool.sh");
    script << "#!/bin/sh\npwd\n";
  }
  std::filesystem::permissions(dir_.path() / "bin" / "tool.sh", std::filesystem::perms::owner_all);
  qc::platform::ProcessOptions options;
  // The path has a folder in it, so PATH is not searched; it is resolved against workingDir, not
  // against the folder the test runs in.
  options.program = "./bin/tool.sh";
  options.workingDir = dir_.str();
  auto process = qc::platform::Process::Start(options);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  ASSERT_TRUE(process->Wait().has_value());
  // The script prints its own folder, which proves that workingDir is also where the child runs.
  EXPECT_EQ(process->StandardOutput(), std::filesystem::canonical(dir_.path()).string() + "\n");

  options.program = "./bin/absent";
  auto absent = qc::platform::Process::Start(options);
  ASSERT_FALSE(absent.has_value());
  // A missing program is reported by Start itself and not as an exit status, and the text names it
  // as it was given.
  EXPECT_EQ(absent.error().text, "fork/exec ./bin/absent: no such file or directory");
}

}  // namespace
