// What the service tells the Service Control Manager, driven by the test's own controls in place
// of the SCM's and read back from every status written.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/windows/service_status.h"

namespace qc::platform::windows {
namespace {

using namespace std::chrono_literals;

// Keeps every status in the order written and counts writes that overlap. The writer it hands out
// captures this object, so a recorder must outlive its reporter; the tests declare it first for
// that reason.
class Recorder {
 public:
  StatusReporter::Writer Writer() {
    return [this](const SERVICE_STATUS& status) {
      // A second writer inside this window would be a write outside the reporter's lock.
      if (writing_.exchange(true)) overlaps_++;
      // Stretches the write so that an overlap is likely to be seen. It runs before mutex_ is
      // taken, since holding the lock here would line up the very writers this is meant to catch.
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex_);
        written_.push_back(status);
      }
      writing_ = false;
    };
  }
  std::vector<SERVICE_STATUS> Written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Polls for about 5 seconds (500 times 10 ms) and looks only at the latest status. A state that
  // comes and goes between two polls is missed, so wait only for one that lasts, such as running
  // before a stop is asked for.
  bool WaitFor(DWORD state) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!written_.empty() && written_.back().dwCurrentState == state) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int overlaps() const { return overlaps_; }

 private:
  std::mutex mutex_;
  std::vector<SERVICE_STATUS> written_;
  std::atomic<bool> writing_{false};
  std::atomic<int> overlaps_{0};
};

// Start takes 150 ms and Stop 100 ms against the reporters' 20 ms interval, which leaves room for
// about seven and five ticks, above the three that ExpectMoving requires.
class SlowProgram : public ServiceProgram {
 public:
  explicit SlowProgram(Status start = {}) : start_(std::move(start)) {}
  Status Start() override {
    std::this_thread::sleep_for(150ms);
    return start_;
  }
  void Stop() override {
    stopped = true;
    std::this_thread::sleep_for(100ms);
  }
  // Atomic because RunService may call Stop on another thread while the test reads it.
  std::atomic<bool> stopped{false};

 private:
  Status start_;
};

// A manual-reset event, unset at first: once signalled it stays so, even if the wait begins later.
struct Event {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { ::CloseHandle(handle); }
};

// The pending reports of `state` before the first other one from `from` on: their checkpoints.
std::vector<DWORD> Checkpoints(const std::vector<SERVICE_STATUS>& written, size_t& from, DWORD state) {
  // `from` is left at the first status of another state, so successive calls walk through the log
  // phase by phase.
  std::vector<DWORD> points;
  for (; from < written.size() && written[from].dwCurrentState == state; ++from) {
    EXPECT_NE(written[from].dwWaitHint, 0u);
    EXPECT_EQ(written[from].dwControlsAccepted, 0u);
    points.push_back(written[from].dwCheckPoint);
  }
  return points;
}

// Checkpoints must count up from 1 without gaps or repeats: 1, 2, 3 passes, while 1, 1, 2 fails at
// the second.
void ExpectMoving(const std::vector<DWORD>& points) {
  ASSERT_GE(points.size(), 3u) << "the checkpoint moves while the work runs";
  for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i], i + 1);
}

TEST(ServiceStatus, StartsPendingWithMovingCheckpointsRunsAndStopsOnPreShutdown) {
  Recorder recorder;
  StatusReporter reporter(SERVICE_WIN32_OWN_PROCESS, recorder.Writer(), 20ms);
  SlowProgram program;
  Event stop;
  // Declared last, so on an early return its destructor waits for the service thread before the
  // objects that thread uses are destroyed.
  auto ran = std::async(std::launch::async, [&] { return RunService(reporter, program, stop.handle); });

  // Asked while it starts, the reporter repeats what it said last; the answer waits its turn.
  ASSERT_EQ(HandleControl(reporter, stop.handle, SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(recorder.WaitFor(SERVICE_RUNNING));
  EXPECT_EQ(HandleControl(reporter, stop.handle, SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(HandleControl(reporter, stop.handle, SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(program.stopped);
  EXPECT_EQ(HandleControl(reporter, stop.handle, SERVICE_CONTROL_PRESHUTDOWN), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_TRUE(program.stopped);

  auto written = recorder.Written();
  size_t at = 0;
  // The interrogation may come before the first report (the stopped state) or among the pending ones.
  if (written[at].dwCurrentState == SERVICE_STOPPED) ++at;
  std::vector<DWORD> starting = Checkpoints(written, at, SERVICE_START_PENDING);
  // An interrogation repeats the last status with its checkpoint unchanged, so 1, 2, 2, 3 is
  // reduced to 1, 2, 3 before the check.
  starting.erase(std::unique(starting.begin(), starting.end()), starting.end());
  ExpectMoving(starting);
  ASSERT_LT(at + 1, written.size());
  for (; written[at].dwCurrentState == SERVICE_RUNNING; ++at) {
    EXPECT_EQ(written[at].dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN));
    EXPECT_EQ(written[at].dwCheckPoint, 0u);
  }
  ExpectMoving(Checkpoints(written, at, SERVICE_STOP_PENDING));
  // Exactly one status may remain, the final stopped one.
  ASSERT_EQ(at + 1, written.size());
  EXPECT_EQ(written[at].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(written[at].dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(recorder.overlaps(), 0);
}

TEST(ServiceStatus, AStartThatCannotServeEndsStoppedWithAnErrorCode) {
  Recorder recorder;
  StatusReporter reporter(SERVICE_WIN32_OWN_PROCESS, recorder.Writer(), 20ms);
  SlowProgram program(Fail("listen tcp 127.0.0.1:49203: bind: address already in use"));
  Event stop;
  // Called directly on the test's thread: a failed start returns without waiting for the stop
  // event, which nobody sets here.
  Status ran = RunService(reporter, program, stop.handle);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text, "listen tcp 127.0.0.1:49203: bind: address already in use");
  EXPECT_FALSE(program.stopped);

  auto written = recorder.Written();
  size_t at = 0;
  ExpectMoving(Checkpoints(written, at, SERVICE_START_PENDING));
  ASSERT_EQ(at + 1, written.size()) << "never running";
  EXPECT_EQ(written[at].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // This code tells the SCM to take the real reason from dwServiceSpecificExitCode.
  EXPECT_EQ(written[at].dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(written[at].dwServiceSpecificExitCode, kStartFailedCode);
}

}  // namespace
}  // namespace qc::platform::windows
#endif
