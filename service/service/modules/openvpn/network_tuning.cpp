#include "service/modules/openvpn/network_tuning.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/platform/files.h"
#include "service/modules/openvpn/openvpn.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

constexpr const char* kRecordName = "\\metrics_raised";

std::mutex mutex;
std::condition_variable idle;
bool wantRaised = false;
bool raised = false;
bool flushWanted = false;
bool working = false;  // a worker thread is running

bool HasWorkLocked() { return wantRaised != raised || flushWanted; }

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

void Work() {
  std::unique_lock lock(mutex);
  while (HasWorkLocked()) {
    if (wantRaised != raised) {
      const bool up = wantRaised;
      lock.unlock();
      if (up) Record(true);
      SetInterfaceMetric(up);
      if (!up) Record(false);
      lock.lock();
      raised = up;
    } else {
      flushWanted = false;
      lock.unlock();
      FlushDNS();
      lock.lock();
    }
  }
  working = false;
  idle.notify_all();
}

// Starts the worker when there is work and none runs. Without a thread to be had, the work waits
// for the next request.
void KickLocked() {
  if (working || !HasWorkLocked()) return;
  try {
    std::thread(Work).detach();
    working = true;
  } catch (const std::system_error& e) {
    logger().Error(62011, Sprint("network tuning cannot start", e.what()));
  }
}

}  // namespace

void TunnelUp() {
  std::lock_guard lock(mutex);
  wantRaised = true;
  flushWanted = true;
  KickLocked();
}

void TunnelDown() {
  std::lock_guard lock(mutex);
  wantRaised = false;
  KickLocked();
}

void RequestDNSFlush() {
  std::lock_guard lock(mutex);
  flushWanted = true;
  KickLocked();
}

bool WaitForNetworkTuning(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return idle.wait_for(lock, limit, [] { return !working; });
}

void RestoreMetricsLeftRaised() {
  auto path = RecordPath();
  if (!path || !qc::platform::Exists(*path)) return;
  logger().Warning("-----", "Interface metrics were left raised by an earlier run; lowering them");
  std::lock_guard lock(mutex);
  raised = true;
  wantRaised = false;
  KickLocked();
}

void ResetNetworkTuningForTesting() {
  std::lock_guard lock(mutex);
  wantRaised = raised = flushWanted = false;
}

}  // namespace qcs::modules
