/*
 * Hands the broadcaster a receiver that appends each text with its note to one process-wide list
 * and wakes the waiters. One mutex guards both the list and the note function. Take empties the
 * list, while WaitFor copies it and leaves it in place, so its n also counts texts that came
 * before the call.
 */
#include "connection/support/broadcast_recorder.h"

#include <condition_variable>
#include <mutex>

#include "service/modules/socket/socket.h"

namespace qc::testing {

namespace {
std::mutex mutex;
std::condition_variable arrived;
std::vector<Broadcast> received;
std::function<std::string()> note_fn;
}  // namespace

BroadcastRecorder::BroadcastRecorder() {
  // The note is taken on the sender's thread before it goes on, so it shows what ran before the
  // hand-over.
  qcs::modules::broadcaster().SetReceiver([](const std::string& text) {
    std::lock_guard lock(mutex);
    // The note function runs with the mutex held, so it must not call back into the recorder.
    received.push_back({text, note_fn ? note_fn() : std::string()});
    arrived.notify_all();
  });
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
