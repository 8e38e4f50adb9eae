// The machine's state as the diagnostic snapshot reads it, checked against what the test can
// learn independently: its own account and process, a drive root of its own, loopback routes.
#include "common/platform/system_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "common/platform/net.h"
#include "support/env_override.h"
#include "support/os.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include "common/platform/windows/win_text.h"
#else
#include <pwd.h>
#include <unistd.h>

#include "common/platform/process.h"
#endif

namespace qc::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace os = qc::testing::os;

// The test process as the requester of a process list.
PeerProcess Self() {
  PeerProcess self;
  self.pid = os::OwnProcessId();
#ifndef _WIN32
  self.uid = ::geteuid();
#endif
  return self;
}

TEST(SystemMetrics, CurrentAccountIsTheProcesssOwn) {
  auto account = CurrentAccount();
  ASSERT_TRUE(account) << account.error().text;
  // The peer lookup of the test support names the account its own way; both must agree.
  EXPECT_EQ(account->username, os::OwnAccount());
  EXPECT_TRUE(fs::is_directory(account->home)) << account->home;
#ifdef _WIN32
  EXPECT_TRUE(account->uid.starts_with("S-1-")) << account->uid;
  EXPECT_TRUE(account->gid.starts_with("S-1-")) << account->gid;
#else
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(account->uid, std::to_string(::geteuid()));
  EXPECT_EQ(account->gid, std::to_string(me->pw_gid));
  EXPECT_EQ(account->home, me->pw_dir);
#endif
}

TEST(SystemMetrics, CpuCountIsWithinTheMachinesAndTimesOnlyGrow) {
  const int cpus = LogicalCpuCount();
  EXPECT_GE(cpus, 1);
  if (unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
    EXPECT_LE(cpus, static_cast<int>(machine));
  }

  auto first = ReadCpuTimes();
  ASSERT_TRUE(first) << first.error().text;
  // No machine has been busy every moment since it started.
  EXPECT_LT(first->busy, first->total);
  // Keep a processor busy until both counters have moved on; the system counts in ticks.
  CpuTimes last = *first;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while ((last.busy == first->busy || last.total == first->total) && std::chrono::steady_clock::now() < until) {
    for (auto spin = std::chrono::steady_clock::now() + 20ms; std::chrono::steady_clock::now() < spin;) {
    }
    auto next = ReadCpuTimes();
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_GE(next->total, last.total);
    EXPECT_GE(next->busy, last.busy);
    EXPECT_LE(next->busy, next->total);
    last = *next;
  }
  EXPECT_GT(last.busy, first->busy) << "busy time stood still while the test spun";
  EXPECT_GT(last.total, first->total);
  // Idle time never goes back either.
  EXPECT_LE(last.busy - first->busy, last.total - first->total);
}

TEST(SystemMetrics, PhysicalMemoryHasRoomLeftWithinItsTotal) {
  auto memory = ReadPhysicalMemory();
  ASSERT_TRUE(memory) << memory.error().text;
  EXPECT_GT(memory->available, 0u);
  EXPECT_LE(memory->available, memory->total);
#ifndef _WIN32
  // The kernel's page count gives the same total in bytes.
  EXPECT_EQ(memory->total, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
#else
  EXPECT_GT(memory->total, 64u << 20);
#endif
}

const ProcessEntry* Own(const std::vector<ProcessEntry>& processes) {
  auto own = std::find_if(processes.begin(), processes.end(), [](const auto& p) { return p.pid == os::OwnProcessId(); });
  return own == processes.end() ? nullptr : &*own;
}

void ExpectConsistentUsage(std::string_view mount) {
  SCOPED_TRACE(std::string(mount));
  auto usage = ReadVolumeUsage(mount);
  ASSERT_TRUE(usage) << usage.error().text;
  EXPECT_GT(usage->total, 0u);
  EXPECT_GE(usage->total, usage->free);
  EXPECT_EQ(usage->used, usage->total - usage->free);
  EXPECT_DOUBLE_EQ(usage->usedPercent, static_cast<double>(usage->used) / static_cast<double>(usage->total) * 100);
}

#ifndef _WIN32
// The drives are the letter folders of the drive root; files, links and longer names are not.
TEST(SystemMetrics, VolumesAreTheLetterFoldersOfTheDriveRoot) {
  qc::testing::TempDir dir;
  const fs::path root = dir.path();
  auto driveRoot = std::make_unique<qc::testing::EnvOverride>("QUELVAR_DRIVE_ROOT", root.string());
  for (const char* folder : {"d", "C", "ab", "7"}) fs::create_directory(root / folder);
  std::ofstream(root / "E") << "not a drive";
  fs::create_directory_symlink(root / "C", root / "F");

  auto volumes = Volumes();
  ASSERT_TRUE(volumes) << volumes.error().text;
  EXPECT_EQ(*volumes, (std::vector<std::string>{"C:", "D:"}));
  ExpectConsistentUsage("C:");

  auto absent = ReadVolumeUsage("Q:");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text, "statvfs Q:\\: " + os::Texts().noSuchFile);

  const fs::path missing = root / "missing";
  driveRoot.reset();  // the old value comes back first, then the new one is set
  driveRoot = std::make_unique<qc::testing::EnvOverride>("QUELVAR_DRIVE_ROOT", missing.string());
  auto gone = Volumes();
  ASSERT_FALSE(gone) << "a missing drive root listed " << gone->size() << " volumes";
  EXPECT_EQ(gone.error().text, "open " + missing.string() + ": " + os::Texts().noSuchFile);
}
#else
TEST(SystemMetrics, VolumesIncludeTheSystemDriveInLetterOrder) {
  auto volumes = Volumes();
  ASSERT_TRUE(volumes) << volumes.error().text;
  EXPECT_NE(std::find(volumes->begin(), volumes->end(), "C:"), volumes->end()) << ::testing::PrintToString(*volumes);
  EXPECT_TRUE(std::is_sorted(volumes->begin(), volumes->end()));
  for (const std::string& v : *volumes)
    EXPECT_TRUE(v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] == ':') << v;
  ExpectConsistentUsage("C:");
  EXPECT_FALSE(ReadVolumeUsage("B:")) << "a drive letter nobody mapped has no usage";
}
#endif

// The test program itself must be among the processes, with its name.
TEST(SystemMetrics, RunningProcessesAreInOrderAndIncludeThisOne) {
  auto processes = RunningProcesses(Self());
  ASSERT_TRUE(processes) << processes.error().text;
  EXPECT_TRUE(std::adjacent_find(processes->begin(), processes->end(),
                                 [](const auto& a, const auto& b) { return a.pid >= b.pid; }) == processes->end())
      << "not in strictly ascending pid order";

  const ProcessEntry* own = Own(*processes);
  ASSERT_NE(own, nullptr) << "pid " << os::OwnProcessId() << " missing";
  const fs::path program(os::OwnExecutable());
  EXPECT_FALSE(own->name.empty());
  // Linux keeps the first 15 bytes of the name; Windows the file name itself.
  EXPECT_TRUE(program.filename().string().starts_with(own->name)) << own->name << " vs " << program;
}

TEST(SystemMetrics, RunningProcessesCarryThisOnesCommandLine) {
  auto processes = RunningProcesses(Self());
  ASSERT_TRUE(processes) << processes.error().text;
  const ProcessEntry* own = Own(*processes);
  ASSERT_NE(own, nullptr);
  if (own->commandLine.empty() && os::UnderWine())
    GTEST_SKIP() << "Wine 8 answers NtQueryInformationProcess(ProcessCommandLineInformation) with "
                    "STATUS_INVALID_INFO_CLASS, so no command line can be read there";
  EXPECT_NE(own->commandLine.find(fs::path(os::OwnExecutable()).stem().string()), std::string::npos)
      << own->commandLine;
  EXPECT_FALSE(own->commandLine.ends_with(' ')) << own->commandLine;
#ifdef _WIN32
  EXPECT_EQ(own->commandLine, win::Narrow(::GetCommandLineW()));
#endif
}

#ifndef _WIN32
// Each argument is separated by one space and nothing trails the last one.
TEST(SystemMetrics, RunningProcessesJoinAnotherProcesssArguments) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30", "1"};
  auto child = Process::Start(options);
  ASSERT_TRUE(child) << child.error().text;
  // Until its exec is through, the child shows this process's name or no command line yet.
  std::optional<ProcessEntry> found;
  for (int i = 0; i < 200 && (!found || found->name != "sleep" || found->commandLine.empty()); ++i) {
    if (found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto processes = RunningProcesses(Self());
    ASSERT_TRUE(processes) << processes.error().text;
    auto it = std::find_if(processes->begin(), processes->end(),
                           [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(child->Id()); });
    ASSERT_NE(it, processes->end());
    found = *it;
  }
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->commandLine, "/bin/sleep 30 1");
  ASSERT_TRUE(child->Kill());
}
#endif

// Arguments may carry another user's secrets: a requester nobody can find gets none at all.
TEST(SystemMetrics, NoCommandLinesForARequesterThatCannotBeFound) {
  PeerProcess nobody;
  nobody.pid = 0xfffffff0u;
  nobody.uid = 0xfffffff0u;
  auto processes = RunningProcesses(nobody);
  ASSERT_TRUE(processes) << processes.error().text;
  ASSERT_NE(Own(*processes), nullptr) << "the list itself is whole";
  for (const auto& p : *processes) EXPECT_EQ(p.commandLine, "") << p.pid << " " << p.name;
}

#ifndef _WIN32
// Another account's process is listed by name, its arguments only for a requester of its own.
TEST(SystemMetrics, AnotherAccountsCommandLineIsLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  auto child = Process::Start({.program = "setpriv",
                               .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"},
                               .stdoutTarget = OutputTarget::Discard(),
                               .stderrTarget = OutputTarget::Discard()});
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<std::uint32_t>(child->Id());
  const auto find = [&](const std::vector<ProcessEntry>& list, std::uint32_t wanted) -> const ProcessEntry* {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == wanted; });
    return it == list.end() ? nullptr : &*it;
  };
  // setpriv turns into sleep under the other account.
  std::optional<std::vector<ProcessEntry>> seenByChild;
  for (int i = 0; i < 200; ++i) {
    auto list = RunningProcesses(PeerProcess{.pid = pid, .uid = 65534});
    ASSERT_TRUE(list) << list.error().text;
    const ProcessEntry* entry = find(*list, pid);
    ASSERT_NE(entry, nullptr);
    if (entry->name == "sleep" && entry->commandLine == "sleep 30") {
      seenByChild = std::move(*list);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seenByChild) << "the child's own list shows its arguments";
  EXPECT_EQ(find(*seenByChild, os::OwnProcessId())->commandLine, "");

  auto seenByUs = RunningProcesses(Self());
  ASSERT_TRUE(seenByUs) << seenByUs.error().text;
  EXPECT_EQ(find(*seenByUs, pid)->name, "sleep");
  EXPECT_EQ(find(*seenByUs, pid)->commandLine, "");
  EXPECT_NE(find(*seenByUs, os::OwnProcessId())->commandLine, "");
  ASSERT_TRUE(child->Kill());
}
#endif

TEST(LocalAddressToward, LoopbackAnswersFromLoopbackAndBadAddressesAreRefused) {
  auto v4 = LocalAddressToward("127.0.0.1", 9);
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_EQ(*v4, "127.0.0.1");

  auto named = LocalAddressToward("localhost", 9);
  ASSERT_FALSE(named) << "a name would need a lookup: " << *named;
  EXPECT_TRUE(named.error().text.starts_with("dial udp localhost:9: ")) << named.error().text;
}

TEST(LocalAddressToward, Ipv6LoopbackAnswersInIpv6Text) {
  auto v6 = LocalAddressToward("::1", 9);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text;
  EXPECT_EQ(*v6, "::1");
}

}  // namespace
}  // namespace qc::platform
