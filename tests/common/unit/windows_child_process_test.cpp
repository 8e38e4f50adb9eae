// What a Windows child gets from us: pipes nobody else can reach, a program from the system
// folder whatever the search path says, and a job that ends it with us.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/platform/process.h"
#include "common/platform/windows/child_job.h"
#include "common/platform/windows/child_pipe.h"
#include "common/platform/windows/system_programs.h"
#include "common/platform/windows/win_text.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace qc::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GetModuleFileNameW returns the length without the terminator, so the resize trims the
// 32768-character buffer to the path itself; on failure it returns 0 and the result is empty.
std::string OwnPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return win::Narrow(path);
}

// Runs in a child: this test program with only this test, which waits to be ended.
TEST(WindowsChild, DISABLED_WaitsToBeEnded) { std::this_thread::sleep_for(60s); }

// Starts this same program with the filter set to the waiting test alone. The flag for disabled
// tests is needed because a DISABLED_ test is skipped even when the filter names it. The output is
// discarded so the child's report does not mix with ours.
ProcessOptions WaitingChild() {
  return {.program = OwnPath(),
          .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=WindowsChild.DISABLED_WaitsToBeEnded"},
          .stdoutTarget = OutputTarget::Discard(),
          .stderrTarget = OutputTarget::Discard()};
}

// The object's access list as SDDL text. Both calls allocate what they return, so the text and the
// descriptor are each released with LocalFree. A failure yields a bracketed word that no SDDL
// string equals, so a comparison fails and prints which step went wrong.
std::wstring DaclOf(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return L"(unreadable)";
  LPWSTR text = nullptr;
  std::wstring sddl = L"(unconvertible)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    sddl = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sddl;
}

TEST(WindowsChildPipe, NamesAreRandomAndTheAccessListAdmitsOnlyOurAccount) {
  // D:P is a protected access list, one that inherits nothing; its single entry allows (A) generic
  // all (GA) to the SID given.
  EXPECT_EQ(win::OwnerOnlyPipeSddl(L"S-1-5-18"), L"D:P(A;;GA;;;S-1-5-18)");

  auto pipe = win::MakeChildPipe(true);
  ASSERT_TRUE(pipe) << pipe.error().text;
  auto other = win::MakeChildPipe(false);
  ASSERT_TRUE(other) << other.error().text;
  // In a raw string each pair of backslashes is one literal backslash to the regex: the name is
  // \\.\pipe\quelvar- and then exactly 32 lowercase hex digits.
  const std::wregex pattern(LR"(\\\\\.\\pipe\\quelvar-[0-9a-f]{32})");
  EXPECT_TRUE(std::regex_match(pipe->name, pattern)) << win::Narrow(pipe->name);
  EXPECT_NE(pipe->name, other->name);

  auto sid = win::CurrentUserSid();
  ASSERT_TRUE(sid) << sid.error().text;
  // Protected, one entry: full access (generic rights as the file rights they map to) for us.
  const std::wstring dacl = DaclOf(pipe->ours);
  EXPECT_TRUE(dacl == L"D:P(A;;FA;;;" + *sid + L")" || dacl == L"D:P(A;;GA;;;" + *sid + L")") << win::Narrow(dacl);

  // Its only instance is ours: nobody can serve the name beside it, and no one else can connect.
  HANDLE second = ::CreateNamedPipeW(pipe->name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                     512, 512, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  // Reached only when the expectation above has failed; the handle is still closed so it does not
  // outlive the test.
  if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
  HANDLE client = ::CreateFileW(pipe->name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);

  for (HANDLE h : {pipe->ours, pipe->child, other->ours, other->child}) ::CloseHandle(h);
}

TEST(WindowsSystemPrograms, BareNamesLiveInTheSystemFolder) {
  struct Case {
    std::string_view name;
    std::string_view path;
  };
  // The folder is passed in, so the answers do not depend on this machine. Names match whatever
  // their case but keep the caller's spelling, a missing .exe is added ("sc" becomes sc.exe), and
  // powershell goes to its own subfolder while the others sit directly in the system folder.
  for (const Case& c : {Case{"powershell.exe", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
                        Case{"PowerShell.EXE", R"(C:\Windows\System32\WindowsPowerShell\v1.0\PowerShell.EXE)"},
                        Case{"powershell", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
                        Case{"taskkill.exe", R"(C:\Windows\System32\taskkill.exe)"},
                        Case{"sc", R"(C:\Windows\System32\sc.exe)"}})
    EXPECT_EQ(win::SystemProgramPath(R"(C:\Windows\System32)", c.name), c.path) << c.name;
}

// A program of the same name in a folder early on the search path is not the one that runs.
TEST(WindowsSystemPrograms, APlantedProgramOnTheSearchPathIsNotRun) {
  auto system = win::SystemFolder();
  ASSERT_TRUE(system) << system.error().text;
  qc::testing::TempDir planted;
  // Another program under the name: it does not end with 7.
  fs::copy_file(fs::path(*system) / "hostname.exe", planted.path() / "cmd.exe");
  // The planted folder comes first, so a plain walk along PATH would find the copied hostname.exe
  // before the real cmd.exe.
  qc::testing::EnvOverride path("PATH", planted.str() + ";" + *system);

  // Only the real cmd.exe understands these arguments, so exit code 7 proves which program ran.
  auto child = Process::Start({.program = "cmd.exe", .args = {"/c", "exit 7"}});
  ASSERT_TRUE(child) << child.error().text;
  auto status = child->Wait();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->code, 7);

  // The error names the system folder as the place searched, not the folders on PATH.
  auto missing = Process::Start({.program = "no-such-program-here.exe"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "exec: \"no-such-program-here.exe\": executable file not found in " + *system);
}

// A child whose main thread never starts, so it cannot exit before the test has put it in a job.
// The command line is a local, writable string because CreateProcessW may modify it, and the path
// is quoted because it may hold spaces. The caller owns the returned process handle; null means
// the start failed.
HANDLE SuspendedChild() {
  std::wstring commandLine = win::Widen("\"" + OwnPath() + "\" --gtest_list_tests");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
    return nullptr;
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

// Wine's ntdll exports wine_get_version and the one in Windows does not.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

DWORD LimitFlags(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr))
    return 0xffffffff;
  return limits.BasicLimitInformation.LimitFlags;
}

// Each round puts a fresh suspended child in a job and closes the job's handle. With the limit
// set, the child must be gone within 5 seconds; without it, the child must still be there after
// 300 ms, and the test ends it by hand.
TEST(WindowsChildJob, KillsOnCloseUnlessTheChildMustOutliveUs) {
  for (const bool killOnClose : {true, false}) {
    HANDLE process = SuspendedChild();
    ASSERT_NE(process, nullptr) << ::GetLastError();
    auto job = win::PutInNewJob(process, killOnClose);
    ASSERT_TRUE(job) << job.error().text;
    // Wine answers this query with zeros; the close below shows the limit there.
    if (!UnderWine())
      EXPECT_EQ(LimitFlags(*job) & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
                killOnClose ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0u);
    BOOL inside = FALSE;
    // The return value only says that the query worked; the answer itself is in `inside`, so both
    // are checked.
    EXPECT_TRUE(::IsProcessInJob(process, *job, &inside));
    EXPECT_TRUE(inside);
    ::CloseHandle(*job);
    // Suspended, the child cannot end by itself: only the job's close ends it.
    EXPECT_EQ(::WaitForSingleObject(process, killOnClose ? 5000 : 300), killOnClose ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
        << "killOnClose " << killOnClose;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
}

TEST(WindowsChildJob, AFailedAssignmentIsAnError) {
  // A null process handle lets the job be created but not assigned, which reaches the error path
  // after creation; the text names the call that failed.
  auto job = win::PutInNewJob(nullptr, true);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().text.starts_with("AssignProcessToJobObject: ")) << job.error().text;
}

TEST(WindowsChildJob, ADetachedChildsTreeKnowsItsProcessesAndEndsThem) {
  auto child = Process::Start(WaitingChild());
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<std::uint32_t>(child->Id());
  // Opened before Detach, so the test can wait on the process by itself afterwards. SYNCHRONIZE is
  // all that a wait needs, and the open handle keeps the process id from being reused meanwhile.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  ProcessTree tree = child->Detach();

  auto inside = tree.Contains(pid);
  ASSERT_TRUE(inside) << inside.error().text;
  EXPECT_TRUE(*inside);
  // The parent must not count as part of the tree, or Kill below would end the test program too.
  auto self = tree.Contains(::GetCurrentProcessId());
  ASSERT_TRUE(self) << self.error().text;
  EXPECT_FALSE(*self);

  ASSERT_TRUE(tree.Kill());
  // The child sleeps for 60 seconds, so an end within 5 comes from Kill and not from the child
  // finishing.
  EXPECT_EQ(::WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  ::CloseHandle(process);
}

}  // namespace
}  // namespace qc::platform
#endif
