/*
 * Lines from the process logger pass through a writer into a store that it shares with the
 * capture, under one mutex. The store keeps them as raw text, and they are split into entries only
 * when a test reads or waits. Constructing a capture installs the writer, and destroying it hands
 * the logger a standard error writer.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/helpers/log.h"

namespace qc::testing {

struct LogCapture::Store {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;
};

namespace {

// Shares the store, so a background task that logs after the test ended writes nowhere harmful.
class StoreWriter : public helpers::LogWriter {
 public:
  explicit StoreWriter(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}
  Status Write(std::string_view line) override {
    std::lock_guard lock(store_->mutex);
    store_->lines.emplace_back(line);
    // Wakes WaitFor, which runs its predicate again over the longer list.
    store_->arrived.notify_all();
    return {};
  }

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

// "time -*- [LEVEL] -*- code -*- msg\n"; the message may itself hold the separator.
LogEntry Split(const std::string& line) {
  constexpr std::string_view sep = " -*- ";
  size_t a = line.find(sep);
  // A failed search carries npos forward, so checking `c` alone covers all three separators.
  size_t b = a == std::string::npos ? a : line.find(sep, a + sep.size());
  size_t c = b == std::string::npos ? b : line.find(sep, b + sep.size());
  if (c == std::string::npos) return {"", "", line};
  LogEntry entry;
  // Steps over the separator and the brackets: in "T -*- [INFO] -*- 62002 -*- hi" a is 1 and b is
  // 12, so four characters from index 7 give "INFO".
  entry.level = line.substr(a + sep.size() + 1, b - a - sep.size() - 2);
  entry.code = line.substr(b + sep.size(), c - b - sep.size());
  entry.msg = line.substr(c + sep.size());
  if (!entry.msg.empty() && entry.msg.back() == '\n') entry.msg.pop_back();
  return entry;
}

std::vector<LogEntry> SplitAll(const std::vector<std::string>& lines) {
  std::vector<LogEntry> entries;
  entries.reserve(lines.size());
  for (const auto& line : lines) entries.push_back(Split(line));
  return entries;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << "[" << e.level << "] " << e.code << " " << ::testing::PrintToString(e.msg);
}

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  helpers::logger().SetWriter(std::make_unique<StoreWriter>(store_));
}

LogCapture::~LogCapture() { helpers::logger().SetWriter(std::make_unique<helpers::StderrWriter>()); }

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard lock(store_->mutex);
  return SplitAll(store_->lines);
}

std::vector<LogEntry> LogCapture::WithCode(const std::string& code) const {
  std::vector<LogEntry> found;
  // Entries() returns a copy, so moving from it leaves the store intact.
  for (auto& entry : Entries())
    if (entry.code == code) found.push_back(std::move(entry));
  return found;
}

// The predicate runs with the mutex held, first before any waiting, so it must not log or call
// this capture's other methods. On a time-out the result is the predicate's last answer.
bool LogCapture::WaitFor(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(store_->mutex);
  return store_->arrived.wait_for(lock, limit, [&] { return pred(SplitAll(store_->lines)); });
}

void LogCapture::Clear() {
  std::lock_guard lock(store_->mutex);
  store_->lines.clear();
}

}  // namespace qc::testing
