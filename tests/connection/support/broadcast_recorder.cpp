/*
 * Collects each text the broadcaster hands over into one process-wide list, which test threads
 * then wait on, take or print as short lines. The receiver is installed by the first Instance()
 * call, so texts sent before that are not recorded. One mutex guards the list and the note
 * function.
 */
#include "connection/support/broadcast_recorder.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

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
  // Leaves the list empty, so a later WaitFor counts from zero again.
  return std::exchange(received, {});
}

std::vector<Broadcast> BroadcastRecorder::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // On time-out this simply returns, so the result may hold fewer than n texts. The list is
  // copied, not emptied: Take still yields them.
  arrived.wait_for(lock, limit, [&] { return received.size() >= n; });
  return received;
}

std::string Describe(const Broadcast& broadcast) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends up as
  // "unreadable".
  auto event = nlohmann::json::parse(broadcast.text, nullptr, false);
  if (!event.is_object() || !event.contains("payload")) return "unreadable: " + broadcast.text;
  const auto& p = event["payload"];
  auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  if (event["event"] == "STATE_CHANGED")
    return "STATE_CHANGED " + text(p["state"]) + " " + text(p["local_ip"]) + " " + text(p["public_ip"]);
  return text(event["event"]) + " " + text(p["code"]) + " " + text(p["type"]) + " " + text(p["description"]);
}

std::vector<std::string> Describe(const std::vector<Broadcast>& broadcasts) {
  std::vector<std::string> out;
  for (const auto& b : broadcasts) out.push_back(Describe(b));
  return out;
}

}  // namespace qc::testing
