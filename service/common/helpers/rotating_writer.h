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
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "common/platform/files.h"
#include "common/helpers/log.h"

namespace qc::helpers {

struct RotatingFileSettings {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Report = std::function<void(std::string_view note)>;

  std::string path;  // native path of the log file, UTF-8
  // When set, the folder `path` reaches through (platform::Folder::HeldPath), held for the
  // writer's life.
  std::shared_ptr<const platform::Folder> folder;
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

// An old file of a log as found in its folder.
struct OldLogFile {
  std::string name;  // file name only, with ".gz" if compressed
  std::chrono::system_clock::time_point time;  // the rotation time in the name
  bool compressed = false;
};

// "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" for the log file name "<stem><ext>", time in UTC.
std::string OldLogFileName(std::string_view log_file_name, std::chrono::system_clock::time_point when);
// The old file that `file_name` is for the log `log_file_name`, if it is one (with or without ".gz").
std::optional<OldLogFile> ParseOldLogFileName(std::string_view log_file_name, std::string_view file_name);
// gzip `source` (UTF-8) into "<source>.gz" by way of a temporary name, then remove `source`.
Status GzipOldLogFile(const std::string& source);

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
  Status OpenExistingOrNew(size_t next_write);
  Status OpenNew();
  Status MoveAside();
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
  const std::filesystem::path path_;
  const std::filesystem::path folder_;  // "." when the path has no folder
  const std::string file_name_;

  std::mutex write_mutex_;  // the file, its size and the held entries
  std::FILE* file_ = nullptr;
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
