#pragma once
// What both implementations keep of a started child and what Process asks of it, so that
// Process's own methods are written once (platform/process.cpp); each implementation derives
// its state from this and fills it in its Start.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/process.h"

namespace qc::platform {

struct ProcessTree::State {
  virtual ~State() = default;
  virtual Result<bool> Contains(std::uint32_t pid) const = 0;
  virtual Status Kill() = 0;
};

struct Process::State {
  virtual ~State() = default;

  // Runs until the child has ended and its output is closed (true) or until `deadline` passes
  // while the child still runs (false).
  virtual Result<bool> Pump(std::optional<Clock::time_point> deadline) = 0;
  // Ends the child and everything it started; nothing once it was reaped.
  virtual Status KillAll() = 0;
  virtual std::int64_t Pid() const = 0;
  // What a detached child leaves its starter; it outlives this state.
  virtual std::shared_ptr<ProcessTree::State> Tree() const = 0;

  bool reaped = false;
  bool keepOutput = true;  // false once nobody will read the output: it is drained, not kept
  ExitStatus status;
  std::string outText;  // captured standard output and error
  std::string errText;
};

}  // namespace qc::platform
