#pragma once
// Keeps the process logger's entries for a test to read back, split into level, code and
// message; the logger writes to standard error again once the capture ends.
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qc::testing {

struct LogEntry {
  std::string level;  // "INFO", "ERROR", ...
  std::string code;   // as rendered: "62002", "-----", or "%code%" for an entry without one
  std::string msg;    // without the line's own line break
  bool operator==(const LogEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogEntry& entry);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // Entries with this code, in order.
  std::vector<LogEntry> WithCode(const std::string& code) const;
  // Waits until `pred` holds for the entries so far.
  bool WaitFor(const std::function<bool(const std::vector<LogEntry>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void Clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace qc::testing
