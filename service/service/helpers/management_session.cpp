#include "service/helpers/management_session.h"

#include <condition_variable>
#include <mutex>

#include "common/platform/net.h"

namespace qcs::helpers {

namespace {
std::mutex mutex;
std::condition_variable calledOffChanged;
bool calledOff = false;
bool stopped = false;
qc::platform::TcpConnection* attached = nullptr;
}  // namespace

void BeginManagementSession() {
  std::lock_guard lock(mutex);
  calledOff = stopped;
}

namespace {
void CallOffLocked() {
  calledOff = true;
  if (attached) attached->Shutdown();
  calledOffChanged.notify_all();
}
}  // namespace

void CallOffManagementSession() {
  std::lock_guard lock(mutex);
  CallOffLocked();
}

void StopManagementSessions() {
  std::lock_guard lock(mutex);
  stopped = true;
  CallOffLocked();
}

bool ManagementSessionsStopped() {
  std::lock_guard lock(mutex);
  return stopped;
}

bool ManagementSessionCalledOff() {
  std::lock_guard lock(mutex);
  return calledOff;
}

bool SleepUnlessCalledOff(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return calledOffChanged.wait_for(lock, limit, [] { return calledOff; });
}

// Testing the flag and storing the pointer under one lock leaves no gap in which a call-off could
// miss the connection. The pointer is not owned, so detach before the connection is destroyed.
bool AttachManagementConnection(qc::platform::TcpConnection& conn) {
  std::lock_guard lock(mutex);
  if (calledOff) return false;
  attached = &conn;
  return true;
}

void DetachManagementConnection() {
  std::lock_guard lock(mutex);
  attached = nullptr;
}

}  // namespace qcs::helpers
