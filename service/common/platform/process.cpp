// Process's methods that do not depend on the platform; the platform's part is its State
// (internal/process_internal.h) and Start.
#include "common/platform/process.h"

#include <thread>

#include "common/platform/internal/process_internal.h"

namespace qc::platform {
namespace {

// Hands a process over to a detached thread that feeds it, drains it and reaps it.
void WaitInBackground(std::unique_ptr<Process::State> state) {
  state->keepOutput = false;
  Process::State* raw = state.release();
  try {
    std::thread([raw] {
      std::unique_ptr<Process::State> owned(raw);
      (void)owned->Pump(std::nullopt);
    }).detach();
  } catch (...) {
    // No thread to be had: the child goes on unobserved rather than block the caller.
    delete raw;
  }
}

}  // namespace

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  if (state_->reaped) return;
  (void)state_->KillAll();
  WaitInBackground(std::move(state_));
}

std::int64_t Process::Id() const { return state_ ? state_->Pid() : -1; }

Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail("wait: process detached");
  auto done = state_->Pump(std::nullopt);
  if (!done) return std::unexpected(done.error());
  return state_->status;
}

Result<std::optional<ExitStatus>> Process::WaitUntil(Clock::time_point deadline) {
  if (!state_) return Fail("wait: process detached");
  auto done = state_->Pump(deadline);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{state_->status};
}

Status Process::Kill() {
  if (!state_) return Fail("kill: process detached");
  return state_->KillAll();
}

ProcessTree Process::Detach() {
  if (!state_) return {};
  ProcessTree tree(state_->Tree());
  WaitInBackground(std::move(state_));
  return tree;
}

Result<bool> ProcessTree::Contains(std::uint32_t pid) const {
  if (!state_) return false;
  return state_->Contains(pid);
}

Status ProcessTree::Kill() {
  if (!state_) return {};
  return state_->Kill();
}

const std::string& Process::StandardOutput() const {
  static const std::string none;
  return state_ ? state_->outText : none;
}

const std::string& Process::StandardError() const {
  static const std::string none;
  return state_ ? state_->errText : none;
}

}  // namespace qc::platform
