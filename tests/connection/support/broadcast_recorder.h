#pragma once
// Stands in for the WebSocket clients in component tests: takes every text the broadcaster is
// sent and records it, optionally with a note of what had happened on the machine at that moment.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qc::testing {

struct Broadcast {
  std::string text;
  std::string note;  // what the note function returned when the text was taken
};

class BroadcastRecorder {
 public:
  // The one recorder of the process (it takes the broadcasts for as long as the process lives).
  static BroadcastRecorder& Instance();
  void SetNote(std::function<std::string()> note);
  std::vector<Broadcast> Take();
  // Waits until at least n texts are recorded; returns what is there.
  std::vector<Broadcast> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  BroadcastRecorder();
};

// One broadcast as a short text: "STATE_CHANGED <state> <local_ip> <public_ip>" (null when
// absent) or "SEND_INFO <code> <type> <description>".
std::string Describe(const Broadcast& broadcast);
std::vector<std::string> Describe(const std::vector<Broadcast>& broadcasts);

}  // namespace qc::testing
