#pragma once
// The production log file: a LogWriter that moves the file aside once it would grow past a size
// limit, and keeps the old files of this log trimmed (count, age) and gzipped in the background.
// Entries are held in memory and written in blocks: when the block is full, at most
// flush_interval after the first held entry, before a rotation, on Flush() and on destruction.
// Threads: one that writes held entries out in time, and one for clean-up that lives only while a
// pass is due.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "common/helpers/log.h"
#include "common/helpers/old_log_files.h"
#include "common/platform/files.h"

namespace qc::helpers {

struct RotatingFileSettings {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Report = std::function<void(std::string_view note)>;

  // The log's folder, held for the writer's life: the log and its old files are reached only
  // inside it, whatever is renamed or linked on the way to it meanwhile. Required.
  std::shared_ptr<const platform::Folder> folder;
  std::string file_name;  // the log file's name in it: "service.log"
  int64_t max_size = 1'048'576;
  int max_backups = 10;  // 0: keep all
  std::chrono::system_clock::duration max_age = std::chrono::days(15);  // zero: no age limit
  bool compress = true;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  size_t buffer_size = 64 * 1024;  // 0: every entry goes to the file at once
  std::chrono::milliseconds flush_interval{100};
  // Failures met off the caller's thread (late flushes, clean-up passes), as whole lines;
  // empty: standard error.
  Report report;
};

class RotatingFileWriter : public LogWriter {
 public:
  explicit RotatingFileWriter(RotatingFileSettings settings);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  Status Write(std::string_view line) override;
  Status Flush() override;

  // Tests and benchmarks: wait until no clean-up pass is running or pending. False on time-out.
  bool WaitForCleanupIdle(std::chrono::milliseconds timeout);
  // The outcome of the last finished clean-up pass (the first failure in it, if any).
  Status LastCleanupStatus() const;

 private:
  bool IsOpen() const { return file_.Handle() != -1; }
  Status OpenExistingOrNew(size_t next_write);
  // Whatever has the log's name moved aside, and a new file made, with `mode` if given (POSIX).
  Status OpenNew(std::optional<unsigned> mode);
  Status MoveAside(const std::set<std::string>& taken);
  void Close();
  // Writes held entries out; on failure they are lost and the file's size forgets them.
  Status FlushHeld();
  Status WriteOut(std::string_view bytes);
  bool StartFlusher();
  void FlushLoop();
  void Report(std::string note) const;

  void RequestCleanup();
  void CleanupLoop();
  Status CleanupOnce();

  const RotatingFileSettings settings_;
  const std::string log_path_;  // the log file's path in error texts

  std::mutex write_mutex_;  // the file, its size and the held entries
  platform::File file_;
  int64_t size_ = 0;  // bytes in the file and held for it: rotation is decided on both
  std::string held_;
  std::chrono::steady_clock::time_point held_since_;
  std::condition_variable flush_wake_;
  std::thread flush_thread_;
  bool flusher_failed_ = false;  // no background flush: write every entry through
  bool flush_stopping_ = false;

  mutable std::mutex cleanup_mutex_;  // everything below
  std::condition_variable cleanup_wake_;
  std::condition_variable cleanup_idle_;
  std::thread cleanup_thread_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool cleanup_live_ = false;  // the clean-up thread runs and will see cleanup_pending_
  bool stopping_ = false;
  Status last_cleanup_;
};

}  // namespace qc::helpers
