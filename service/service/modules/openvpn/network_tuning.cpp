#include "service/modules/openvpn/network_tuning.h"

#include <mutex>

#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/platform/files.h"
#include "service/modules/openvpn/network_commands.h"
#include "service/modules/openvpn/task_lane.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

constexpr const char* kRecordName = "\\metrics_raised";

std::mutex mutex;
bool wantRaised = false;
bool raised = false;
bool frozen = false;  // the service stops: the metrics stay as they are, the record says so

qc::Result<std::string> RecordPath() {
  auto folder = qc::helpers::ProtectedFolder();
  if (!folder) return qc::Fail(folder.error());
  return *folder + kRecordName;
}

// The record is written before the raise and removed after the lower, so a crash in between
// errs towards lowering at the next start.
void Record(bool isRaised) {
  auto path = RecordPath();
  qc::Status done = path ? (isRaised ? qc::platform::WriteFileAtomically(*path, "raised\n", 0600)
                                     : qc::platform::RemoveFile(*path))
                         : qc::Status(qc::Fail(path.error()));
  if (!done) logger().Error(62013, Sprint("interface metric record error", done.error()));
}

// Brings the other interfaces' metrics to what the tunnel wants, one shift at a time.
void ShiftRound() {
  std::unique_lock lock(mutex);
  while (!frozen && wantRaised != raised) {
    const bool up = wantRaised;
    lock.unlock();
    if (up) Record(true);
    SetInterfaceMetric(up);
    if (!up) Record(false);
    lock.lock();
    raised = up;
  }
}

// Three lanes, so that a metric command that hangs holds up neither the TAP adapter's priority
// nor any DNS flush.
TaskLane& Shifts() {
  static TaskLane lane("interface metric shift", ShiftRound);
  return lane;
}
TaskLane& TapPriority() {
  static TaskLane lane("TAP priority", SetTapPriority);
  return lane;
}
TaskLane& Flushes() {
  static TaskLane lane("DNS flush", FlushDNS);
  return lane;
}

}  // namespace

void TunnelUp() {
  {
    std::lock_guard lock(mutex);
    if (frozen) return;
    if (!wantRaised) TapPriority().Ask();  // once a session, with the raise
    wantRaised = true;
  }
  Shifts().Ask();
  Flushes().Ask();
}

void TunnelDown() {
  {
    std::lock_guard lock(mutex);
    if (frozen) return;
    wantRaised = false;
  }
  Shifts().Ask();
}

void RequestDNSFlush() { Flushes().Ask(); }

bool WaitForDNSFlush(std::chrono::milliseconds limit) { return Flushes().WaitIdle(limit); }

bool WaitForNetworkTuning(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const bool shifted = Shifts().WaitIdle(left());
  const bool prioritized = TapPriority().WaitIdle(left());
  return Flushes().WaitIdle(left()) && shifted && prioritized;
}

void RestoreMetricsLeftRaised() {
  auto path = RecordPath();
  if (!path || !qc::platform::Exists(*path)) return;
  logger().Warning("-----", "Interface metrics were left raised by an earlier run; lowering them");
  {
    std::lock_guard lock(mutex);
    raised = true;
    wantRaised = false;
  }
  Shifts().Ask();
}

bool FreezeNetworkTuningForStop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex);
    frozen = true;
  }
  // A shift under way finishes, so the record matches what it did.
  return Shifts().WaitIdle(limit);
}

void ResetNetworkTuningForTesting() {
  std::lock_guard lock(mutex);
  wantRaised = raised = frozen = false;
}

}  // namespace qcs::modules
