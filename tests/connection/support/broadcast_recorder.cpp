#include "connection/support/broadcast_recorder.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/modules/socket/socket.h"

namespace qc::testing {

namespace {
std::mutex mutex;
std::condition_variable arrived;
std::vector<Broadcast> received;
std::function<std::string()> note_fn;
}  // namespace

BroadcastRecorder::BroadcastRecorder() {
  std::thread([] {
    for (;;) {
      // The note is taken before the sender goes on, so it shows what ran before the hand-over.
      std::string note;
      std::string text = qcs::modules::broadcaster().Receive([&](const std::string&) {
        std::lock_guard lock(mutex);
        if (note_fn) note = note_fn();
      });
      std::lock_guard lock(mutex);
      received.push_back({std::move(text), std::move(note)});
      arrived.notify_all();
    }
  }).detach();
}

BroadcastRecorder& BroadcastRecorder::Instance() {
  static BroadcastRecorder* recorder = new BroadcastRecorder();
  return *recorder;
}

void BroadcastRecorder::SetNote(std::function<std::string()> note) {
  std::lock_guard lock(mutex);
  note_fn = std::move(note);
}

std::vector<Broadcast> BroadcastRecorder::Take() {
  std::lock_guard lock(mutex);
  return std::exchange(received, {});
}

std::vector<Broadcast> BroadcastRecorder::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, limit, [&] { return received.size() >= n; });
  return received;
}

}  // namespace qc::testing
