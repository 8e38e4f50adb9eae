#pragma once
// Child processes: start one in its own process group, feed its standard input, capture or
// redirect its output, wait with or without a deadline, and end it together with whatever it
// started. Errors carry the texts the callers log ("exit status 1", "exec: ...: executable file
// not found in $PATH", "chdir <dir>: no such file or directory").
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::platform {

// Where one of the child's output streams goes.
struct OutputTarget {
  enum class Kind { Capture, Discard, Inherit, File };
  Kind kind = Kind::Discard;
  // Kind::File: an open file descriptor (POSIX) or HANDLE (Windows) of the caller; the caller
  // keeps it and closes it when it likes, the child gets its own copy.
  std::intptr_t file = -1;

  static OutputTarget Capture() { return {Kind::Capture, -1}; }
  static OutputTarget Discard() { return {Kind::Discard, -1}; }
  static OutputTarget Inherit() { return {Kind::Inherit, -1}; }
  static OutputTarget ToFile(std::intptr_t file) { return {Kind::File, file}; }
};

struct ProcessOptions {
  // A bare name is looked up on the search path (Windows: in the system folder, never on the
  // search path); a name with a folder in it is used as it is (a relative one is taken from the
  // working folder below).
  std::string program = {};
  std::vector<std::string> args = {};  // without the program name
  // Native path; empty: the caller's working folder. A missing folder is a start error.
  std::string workingDir = {};
  // nullopt: the child reads the null device; otherwise this text followed by end of input.
  std::optional<std::string> stdinText = {};
  OutputTarget stdoutTarget = OutputTarget::Capture();
  OutputTarget stderrTarget = OutputTarget::Capture();
  // Windows: the child and what it starts end with this process (its job kills on close), unless
  // it must outlive us, as an installer that stops the very service that runs it. POSIX: unused.
  bool outlivesUs = false;
};

struct ExitStatus {
  bool exited = true;  // false: ended by a signal (POSIX only)
  int code = 0;        // exit code when exited, the signal number otherwise
  bool Success() const { return exited && code == 0; }
  // "exit status N" or "signal: killed", as the callers report it.
  std::string Text() const;
};

// What stays with the starter of a detached child: a way to tell the processes it started and
// to end them, as long as the child itself lives.
class ProcessTree {
 public:
  ProcessTree() = default;  // holds nothing
  // Whether `pid` is the child or one of the processes it started (Windows: in its job; POSIX: in
  // its process group while the child leads it).
  Result<bool> Contains(std::uint32_t pid) const;
  // Ends them all at once; nothing once the child is gone (POSIX) or when it holds nothing.
  Status Kill();

  struct State;  // platform-specific
  explicit ProcessTree(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<Process> Start(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is ended (its group) and reaped in the background.
  ~Process();

  std::int64_t Id() const;

  // Feeds standard input, drains captured output and waits for the child to end. Once the child
  // has ended, output still held open by programs it started is read for a short grace only.
  Result<ExitStatus> Wait();
  // Like Wait, but gives up at `deadline`: nullopt then, with the child left running.
  Result<std::optional<ExitStatus>> WaitUntil(Clock::time_point deadline);

  // Ends the child and everything in its process group (its job on Windows) at once.
  Status Kill();

  // The process lives on by itself; a background waiter feeds its input and reaps it. The tree
  // returned still knows its processes.
  ProcessTree Detach();

  // What the child wrote to captured streams so far.
  const std::string& StandardOutput() const;
  const std::string& StandardError() const;

  struct State;  // platform-specific

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qc::platform
