#include "common/platform/process.h"

#include "common/platform/internal/process_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "common/platform/windows/child_job.h"
#include "common/platform/windows/child_pipe.h"
#include "common/platform/windows/system_programs.h"
#include "common/platform/windows/win_text.h"
#include "common/platform/windows_args.h"

namespace qc::platform {

using win::Narrow;
using win::SystemErrorText;
using win::Widen;

namespace {

// Once the child has ended, programs it started (outside its job, or still in it) may hold its
// output pipes; we read on for this long only.
constexpr auto OutputGrace = std::chrono::milliseconds(200);
constexpr size_t PipeBufferSize = 16384;  // as the pipes' own buffers

std::string EnvVar(const wchar_t* name) {
  // The first call returns the size with the terminator, the second the length without it: for
  // "abc" 4, then 3. An unset variable gives an empty string.
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Narrow(value);
}

void CloseHandleOnce(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

bool IsFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The colon counts too, so "C:tool" is treated as a path and not searched for in PATH.
bool HasSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// The dot must come after the last separator: "v1.2\tool" has no extension, "v1\tool.exe" has one.
bool HasExtension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  size_t sep = name.find_last_of("\\/");
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

// Empty parts are dropped, so "a;;b" gives "a" and "b". At the end of the text `end` is its size,
// which moves `start` one past it and ends the loop.
std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The file itself when it has an extension, otherwise the first PATHEXT variant that exists.
std::optional<std::string> FindExecutable(const std::string& base) {
  // A name with a dot that is no file goes on to the variants as well: "tool.v2" can still find
  // "tool.v2.EXE".
  if (HasExtension(base) && IsFile(base)) return base;
  std::string exts = EnvVar(L"PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  for (const auto& ext : SplitList(exts, ';'))
    if (IsFile(base + ext)) return base + ext;
  return std::nullopt;
}

Result<std::string> LookPath(const std::string& program, const std::string& workingDir) {
  if (HasSeparator(program)) {
    // Like the POSIX side, a relative program path is taken from the child's working folder.
    bool relative = !(program.size() > 1 && program[1] == ':') && program.front() != '\\' && program.front() != '/';
    std::string full = (relative && !workingDir.empty()) ? workingDir + "\\" + program : program;
    if (auto found = FindExecutable(full)) return *found;
    return Fail("fork/exec " + full + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
  }
  // A bare name is one of the system's programs: the search path may hold a folder that an
  // unprivileged user can write.
  auto system = win::SystemFolder();
  if (!system) return Fail("exec: \"" + program + "\": " + system.error().text);
  const std::string path = win::SystemProgramPath(*system, program);
  if (IsFile(path)) return path;
  return Fail("exec: \"" + program + "\": executable file not found in " + *system);
}

// An empty folder passes, since the child then takes over ours. Checking up front gives a "chdir"
// error naming the folder, where CreateProcessW would not say which path was wrong.
Status CheckWorkingDir(const std::string& dir) {
  if (dir.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(Widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail("chdir " + dir + ": " + SystemErrorText(::GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail("chdir " + dir + ": " + SystemErrorText(ERROR_DIRECTORY));
  return {};
}

SECURITY_ATTRIBUTES InheritableAttributes() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Result<HANDLE> OpenNullDevice(bool forWriting) {
  SECURITY_ATTRIBUTES inherit = InheritableAttributes();
  HANDLE h = ::CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open NUL: " + SystemErrorText(::GetLastError()));
  return h;
}

// The source stays with its owner; the copy is a separate handle, so ChildStdio can close it
// without touching the original.
Result<HANDLE> InheritableCopy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Fail("duplicate handle: " + SystemErrorText(::GetLastError()));
  return copy;
}

// One overlapped transfer on our end of a pipe.
struct PipeChannel {
  // While `pending` is true the system may still use `ov` and `buffer`, so the channel must
  // neither move nor be freed before Close.
  HANDLE handle = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  char buffer[PipeBufferSize];
  // A set `sink` makes this a reading channel; null makes it a writing one that sends `data`.
  std::string* sink = nullptr;   // reading
  std::string data;              // writing
  size_t written = 0;

  bool open() const { return handle != nullptr; }

  void Close() {
    // Cancelling only asks for the end of the transfer. The blocking GetOverlappedResult waits
    // until the system has let go of `ov` and `buffer`; without it, late data could land in freed
    // memory.
    if (handle && pending) {
      DWORD ignored = 0;
      ::CancelIoEx(handle, &ov);
      ::GetOverlappedResult(handle, &ov, &ignored, TRUE);
    }
    pending = false;
    CloseHandleOnce(handle);
    CloseHandleOnce(event);
  }

  // Takes ownership of the handle. The event is manual-reset because Pump looks at it twice, in
  // the joint wait and again for each channel; an auto-reset event would lose its signal to the
  // first look.
  void Attach(HANDLE h) {
    handle = h;
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  void IssueRead() {
    ov = OVERLAPPED{};
    ov.hEvent = event;
    // A read that finishes at once also sets the event, so both cases count as pending and are
    // collected in Complete.
    if (::ReadFile(handle, buffer, sizeof buffer, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING) pending = true;
    else Close();  // ERROR_BROKEN_PIPE: every writer is gone
  }

  void IssueWrite() {
    // Closing the pipe is what tells the child its input is over. Empty input text therefore
    // closes it on the first call.
    if (written >= data.size()) {
      Close();  // end of input for the child
      return;
    }
    ov = OVERLAPPED{};
    ov.hEvent = event;
    // 40000 bytes go out as 16384, 16384 and 7232. `data` must not change while a write is
    // pending, as the system reads straight from it.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, PipeBufferSize));
    if (::WriteFile(handle, data.data() + written, chunk, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING)
      pending = true;
    else Close();  // the child closed its input
  }

  // Called when the event is set: collect the finished transfer and start the next one.
  void Complete(bool keep) {
    DWORD n = 0;
    if (!::GetOverlappedResult(handle, &ov, &n, FALSE)) {
      // Not finished yet: `pending` stays true and a later round collects it. Other errors, such
      // as a broken pipe at the end of the output, close the channel.
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
      pending = false;
      Close();
      return;
    }
    pending = false;
    if (sink) {
      // With `keep` false the bytes are dropped, but reading goes on so that the child does not
      // block on a full pipe.
      if (keep) sink->append(buffer, n);
      IssueRead();
    } else {
      written += n;
      IssueWrite();
    }
  }
};

}  // namespace

std::string ExitStatus::Text() const {
  // Windows exit codes are unsigned; NTSTATUS values show as large numbers, as Windows tools do.
  return "exit status " + std::to_string(static_cast<std::uint32_t>(code));
}

// A detached child's job, held open: it still ends everything in it, at once or when this
// process goes.
struct WindowsTree final : ProcessTree::State {
  HANDLE job = nullptr;

  ~WindowsTree() override { CloseHandleOnce(job); }

  Result<bool> Contains(std::uint32_t pid) const override {
    if (!job) return false;
    // The limited right is enough for Windows; Wine asks for the full one.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return Fail("OpenProcess: " + SystemErrorText(::GetLastError()));
    BOOL inside = FALSE;
    const bool asked = ::IsProcessInJob(process, job, &inside);
    const DWORD error = ::GetLastError();
    ::CloseHandle(process);
    if (!asked) return Fail("IsProcessInJob: " + SystemErrorText(error));
    return inside != FALSE;
  }

  Status Kill() override {
    if (job && !::TerminateJobObject(job, 1)) return Fail("TerminateJobObject: " + SystemErrorText(::GetLastError()));
    return {};
  }
};

struct WindowsChild final : Process::State {
  using Clock = Process::Clock;

  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  PipeChannel in;
  PipeChannel out;
  PipeChannel err;

  WindowsChild() {
    out.sink = &outText;
    err.sink = &errText;
  }
  ~WindowsChild() override {
    in.Close();
    out.Close();
    err.Close();
    CloseHandleOnce(process);
    CloseHandleOnce(job);
  }

  Status CheckEnded() {
    if (reaped) return {};
    // The wait decides, not the exit code: GetExitCodeProcess reports 259 for a running process,
    // and a child may also exit with 259.
    DWORD r = ::WaitForSingleObject(process, 0);
    if (r == WAIT_TIMEOUT) return {};
    reaped = true;
    if (r != WAIT_OBJECT_0) return Fail("wait: " + SystemErrorText(::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return Fail("wait: " + SystemErrorText(::GetLastError()));
    status = {true, static_cast<int>(code)};
    return {};
  }

  Result<bool> Pump(std::optional<Clock::time_point> deadline) override {
    std::optional<Clock::time_point> graceEnd;
    for (;;) {
      if (auto r = CheckEnded(); !r) return std::unexpected(r.error());
      auto now = Clock::now();
      if (reaped) {
        in.Close();
        if (!graceEnd) graceEnd = now + OutputGrace;
        if ((!out.open() && !err.open()) || now >= *graceEnd) {
          out.Close();
          err.Close();
          return true;
        }
      } else if (deadline && now >= *deadline) {
        return false;
      }

      HANDLE handles[4];
      DWORD count = 0;
      if (!reaped) handles[count++] = process;
      for (PipeChannel* c : {&out, &err, &in})
        if (c->open()) handles[count++] = c->event;

      std::optional<Clock::duration> wait;
      if (!reaped && deadline) wait = *deadline - now;
      if (graceEnd) wait = std::min(wait.value_or(Clock::duration::max()), *graceEnd - now);
      DWORD ms = INFINITE;
      if (wait) {
        auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::max(*wait, Clock::duration::zero()));
        ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(rounded.count(), 60'000));
      }
      DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, ms);
      if (r == WAIT_FAILED) return Fail("wait: " + SystemErrorText(::GetLastError()));
      for (PipeChannel* c : {&out, &err, &in})
        if (c->open() && c->pending && ::WaitForSingleObject(c->event, 0) == WAIT_OBJECT_0) c->Complete(keepOutput);
    }
  }

  std::int64_t Pid() const override { return static_cast<std::int64_t>(pid); }

  std::shared_ptr<ProcessTree::State> Tree() const override {
    auto tree = std::make_shared<WindowsTree>();
    if (!reaped && job)
      ::DuplicateHandle(::GetCurrentProcess(), job, ::GetCurrentProcess(), &tree->job, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return tree;
  }

  Status KillAll() override {
    if (reaped) return {};
    // The job holds the child and everything it started.
    if (job && ::TerminateJobObject(job, 1)) return {};
    if (::TerminateProcess(process, 1)) return {};
    DWORD err = ::GetLastError();
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};  // already gone
    return Fail("TerminateProcess: " + SystemErrorText(err));
  }
};

namespace {

// Handles the child receives for its three standard streams, closed here after the start.
struct ChildStdio {
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  // Our copies of the child's ends have to go: while we held a write end ourselves, reading the
  // output would not reach its end after the child exits.
  ~ChildStdio() {
    for (HANDLE& h : handles) CloseHandleOnce(h);
  }
};

Result<HANDLE> ChildOutput(const OutputTarget& target, DWORD stdHandle, PipeChannel& channel) {
  switch (target.kind) {
    case OutputTarget::Kind::Capture: {
      auto pipe = win::MakeChildPipe(true);
      if (!pipe) return std::unexpected(pipe.error());
      channel.Attach(pipe->ours);
      return pipe->child;
    }
    case OutputTarget::Kind::Discard:
      return OpenNullDevice(true);
    case OutputTarget::Kind::Inherit: {
      HANDLE own = ::GetStdHandle(stdHandle);
      // A service has no console: its children write to the null device instead.
      if (!own || own == INVALID_HANDLE_VALUE) return OpenNullDevice(true);
      return InheritableCopy(own);
    }
    case OutputTarget::Kind::File:
      return InheritableCopy(reinterpret_cast<HANDLE>(target.file));
  }
  return Fail("unknown output target");
}

}  // namespace

Result<Process> Process::Start(const ProcessOptions& options) {
  if (auto dir = CheckWorkingDir(options.workingDir); !dir) return std::unexpected(dir.error());
  auto path = LookPath(options.program, options.workingDir);
  if (!path) return std::unexpected(path.error());

  auto state = std::make_unique<WindowsChild>();
  ChildStdio stdio;
  if (options.stdinText) {
    auto pipe = win::MakeChildPipe(false);
    if (!pipe) return std::unexpected(pipe.error());
    state->in.Attach(pipe->ours);
    state->in.data = *options.stdinText;
    stdio.handles[0] = pipe->child;
  } else {
    auto nul = OpenNullDevice(false);
    if (!nul) return std::unexpected(nul.error());
    stdio.handles[0] = *nul;
  }
  auto out = ChildOutput(options.stdoutTarget, STD_OUTPUT_HANDLE, state->out);
  if (!out) return std::unexpected(out.error());
  stdio.handles[1] = *out;
  auto err = ChildOutput(options.stderrTarget, STD_ERROR_HANDLE, state->err);
  if (!err) return std::unexpected(err.error());
  stdio.handles[2] = *err;

  // Only these three handles are inherited, so a child started by another thread at the same
  // moment cannot pick up our pipe ends and keep them open.
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBuffer(listSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &listSize))
    return Fail("fork/exec " + *path + ": " + SystemErrorText(::GetLastError()));
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attributeGuard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, stdio.handles,
                                   sizeof stdio.handles, nullptr, nullptr))
    return Fail("fork/exec " + *path + ": " + SystemErrorText(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdio.handles[0];
  startup.StartupInfo.hStdOutput = stdio.handles[1];
  startup.StartupInfo.hStdError = stdio.handles[2];
  startup.lpAttributeList = attributes;

  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::wstring commandLine = Widen(BuildWindowsCommandLine(argv));
  std::wstring application = Widen(*path);
  std::wstring workingDir = Widen(options.workingDir);

  // Suspended until it sits in its job, so nothing it starts can escape the job.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                CREATE_NO_WINDOW | CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        workingDir.empty() ? nullptr : workingDir.c_str(), &startup.StartupInfo, &info)) {
    DWORD error = ::GetLastError();
    if (auto dir = CheckWorkingDir(options.workingDir); !dir) return std::unexpected(dir.error());
    return Fail("fork/exec " + *path + ": " + SystemErrorText(error));
  }
  state->process = info.hProcess;
  state->pid = info.dwProcessId;
  // A child that cannot be put in its job does not run at all: outside it, it could outlive us.
  auto job = win::PutInNewJob(info.hProcess, !options.outlivesUs);
  if (!job) {
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hThread);
    state->reaped = true;  // nothing to reap or end any more
    return Fail("fork/exec " + *path + ": " + job.error().text);
  }
  state->job = *job;
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  if (state->out.open()) state->out.IssueRead();
  if (state->err.open()) state->err.IssueRead();
  if (state->in.open()) state->in.IssueWrite();
  return Process(std::move(state));
}

}  // namespace qc::platform
