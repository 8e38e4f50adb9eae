#include "common/helpers/rotating_writer.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace qc::helpers {
using std::chrono::system_clock;

namespace {

// Two rotations in one millisecond take the next free millisecond; this bounds the search.
constexpr int MaxNameAttempts = 10'000;
// How long the flush task sleeps at most while nothing is held; a held entry wakes it at once.
constexpr auto FlushIdleWait = std::chrono::seconds(1);

std::string LogPath(const RotatingFileSettings& settings) {
  const std::string folder = settings.folder ? settings.folder->Path() : std::string();
  return platform::JoinName(folder, settings.file_name);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileSettings settings)
    : settings_(std::move(settings)), log_path_(LogPath(settings_)) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(write_mutex_);
    flush_stopping_ = true;
  }
  flush_wake_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
  {
    std::lock_guard lock(write_mutex_);
    if (auto flushed = FlushHeld(); !flushed)
      Report(fmt::format("Failed to write to log, {}\n", flushed.error().text));
    Close();
  }
  {
    std::lock_guard lock(cleanup_mutex_);
    stopping_ = true;
  }
  cleanup_wake_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

Status RotatingFileWriter::Write(std::string_view line) {
  std::unique_lock lock(write_mutex_);
  const auto length = static_cast<int64_t>(line.size());
  if (length > settings_.max_size) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", length, settings_.max_size));
  }
  if (!IsOpen()) {
    if (auto opened = OpenExistingOrNew(line.size()); !opened) return opened;
  } else if (size_ + length > settings_.max_size) {
    // What is held belongs to the file that is moved aside.
    if (auto flushed = FlushHeld(); !flushed) return flushed;
    auto mode = file_.Mode();
    Close();
    if (auto rotated = OpenNew(mode ? std::optional(*mode) : std::nullopt); !rotated) return rotated;
    RequestCleanup();
  }

  const bool hold = settings_.buffer_size > 0 && line.size() <= settings_.buffer_size && !flusher_failed_ &&
                    (flush_thread_.joinable() || StartFlusher());
  if (!hold || held_.size() + line.size() > settings_.buffer_size) {
    if (auto flushed = FlushHeld(); !flushed) return flushed;
  }
  size_ += length;
  if (!hold) return WriteOut(line);
  const bool first = held_.empty();
  if (first) held_since_ = std::chrono::steady_clock::now();
  held_.append(line);
  lock.unlock();
  if (first) flush_wake_.notify_one();  // starts the flush task's count-down
  return {};
}

Status RotatingFileWriter::Flush() {
  std::lock_guard lock(write_mutex_);
  return FlushHeld();
}

Status RotatingFileWriter::FlushHeld() {
  if (held_.empty()) return {};
  Status written = WriteOut(held_);
  held_.clear();
  return written;
}

// `bytes` are counted in size_ already; what does not reach the file is taken off again.
Status RotatingFileWriter::WriteOut(std::string_view bytes) {
  if (!IsOpen()) {
    size_ -= static_cast<int64_t>(bytes.size());
    return Fail(fmt::format("write {}: file already closed", log_path_));
  }
  Status written = file_.WriteAll(bytes);
  if (!written) {
    // Part of it may have reached the file: its size says what counts now.
    auto on_disk = file_.Size();
    size_ = on_disk ? static_cast<int64_t>(*on_disk) : size_ - static_cast<int64_t>(bytes.size());
  }
  return written;
}

bool RotatingFileWriter::StartFlusher() {
  try {
    flush_thread_ = std::thread([this] { FlushLoop(); });
    return true;
  } catch (const std::system_error& e) {
    flusher_failed_ = true;
    Report(fmt::format("Failed to start log flushing, {}\n", e.what()));
    return false;
  }
}

void RotatingFileWriter::FlushLoop() {
  std::unique_lock lock(write_mutex_);
  while (!flush_stopping_) {
    if (held_.empty()) {
      flush_wake_.wait_for(lock, FlushIdleWait);
      continue;
    }
    const auto due = held_since_ + settings_.flush_interval;
    if (std::chrono::steady_clock::now() < due) {
      flush_wake_.wait_until(lock, due);
      continue;
    }
    if (auto flushed = FlushHeld(); !flushed) {
      // Nobody waits for this write, so its failure is told here.
      std::string note = fmt::format("Failed to write to log, {}\n", flushed.error().text);
      lock.unlock();
      Report(std::move(note));
      lock.lock();
    }
  }
}

void RotatingFileWriter::Report(std::string note) const {
  if (settings_.report) {
    settings_.report(note);
    return;
  }
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fflush(stderr);
}

Status RotatingFileWriter::OpenExistingOrNew(size_t next_write) {
  if (!settings_.folder) return Fail(fmt::format("open {}: no folder for the log", log_path_));
  std::optional<unsigned> mode;
  {
    // A file made here is the user's log as well: created readable and writable for everyone,
    // the umask permitting, and never given a mode it did not have.
    auto existing = settings_.folder->OpenForWriting(settings_.file_name, {.mode = 0666, .truncate = false});
    if (existing) {
      auto size = existing->Size();
      if (size && static_cast<int64_t>(*size + next_write) <= settings_.max_size) {
        file_ = std::move(*existing);
        size_ = static_cast<int64_t>(*size);
        RequestCleanup();
        return {};
      }
      if (auto had = existing->Mode()) mode = *had;
    }
  }
  // Too full to take the entry, or not openable (a link, a folder): start afresh beside it.
  if (auto opened = OpenNew(mode); !opened) return opened;
  RequestCleanup();
  return {};
}

Status RotatingFileWriter::OpenNew(std::optional<unsigned> mode) {
  const platform::Folder& folder = *settings_.folder;
  auto entries = folder.List();
  if (!entries) return Fail("can't read log file directory: " + entries.error().text);
  std::set<std::string> taken;
  for (auto& entry : *entries) taken.insert(std::move(entry.name));
  if (taken.contains(settings_.file_name)) {
    if (auto moved = MoveAside(taken); !moved) return moved;
  }
  // Made new, so that nothing put at the name meanwhile is written to or has its mode changed.
  auto created = folder.OpenForWriting(settings_.file_name, {.mode = 0666, .truncate = false, .exclusive = true});
  if (!created) return Fail("can't open new logfile: " + created.error().text);
  // The new file takes over the access the old one had (LogFileInit opens it to everyone).
  if (mode) (void)created->SetMode(*mode);
  file_ = std::move(*created);
  size_ = 0;
  return {};
}

Status RotatingFileWriter::MoveAside(const std::set<std::string>& taken) {
  auto when = settings_.clock();
  for (int attempt = 0; attempt < MaxNameAttempts; ++attempt, when += std::chrono::milliseconds(1)) {
    const std::string name = OldLogFileName(settings_.file_name, when);
    if (taken.contains(name) || taken.contains(name + std::string(CompressedSuffix))) continue;
    if (auto moved = settings_.folder->Rename(settings_.file_name, name); !moved)
      return Fail("can't rename log file: " + moved.error().text);
    return {};
  }
  return Fail(fmt::format("can't rename log file: no free old-file name for {}", log_path_));
}

void RotatingFileWriter::Close() { (void)file_.Close(); }

void RotatingFileWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mutex_);
  if (stopping_) return;
  cleanup_pending_ = true;
  if (!cleanup_live_) {
    // The clean-up thread lives only while there is work: rotations are rare.
    if (cleanup_thread_.joinable()) cleanup_thread_.join();  // it has ended, or is just returning
    try {
      cleanup_thread_ = std::thread([this] { CleanupLoop(); });
      cleanup_live_ = true;
    } catch (const std::system_error& e) {
      cleanup_pending_ = false;
      last_cleanup_ = Fail(fmt::format("can't start log clean-up: {}", e.what()));
      Report(fmt::format("Failed to clean up old log files, {}\n", last_cleanup_.error().text));
      cleanup_idle_.notify_all();
      return;
    }
  }
  cleanup_wake_.notify_one();
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mutex_);
  // Until no rotation asked for another pass, or the destructor runs.
  while (cleanup_pending_ && !stopping_) {
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    Status outcome = CleanupOnce();
    if (!outcome) Report(fmt::format("Failed to clean up old log files, {}\n", outcome.error().text));
    lock.lock();
    cleanup_running_ = false;
    last_cleanup_ = std::move(outcome);
  }
  cleanup_pending_ = false;
  cleanup_live_ = false;
  cleanup_idle_.notify_all();
}

bool RotatingFileWriter::WaitForCleanupIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanup_mutex_);
  return cleanup_idle_.wait_for(lock, timeout, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

Status RotatingFileWriter::LastCleanupStatus() const {
  std::lock_guard lock(cleanup_mutex_);
  return last_cleanup_;
}

Status RotatingFileWriter::CleanupOnce() {
  const platform::Folder& folder = *settings_.folder;
  auto entries = folder.List();
  if (!entries) return Fail("can't read log file directory: " + entries.error().text);
  std::vector<OldLogFile> old_files;
  for (const auto& entry : *entries) {
    // Links and folders that carry such a name are not old files of ours.
    if (entry.kind != platform::EntryKind::kFile) continue;
    if (auto old = ParseOldLogFileName(settings_.file_name, entry.name)) old_files.push_back(*old);
  }
  // Newest first; a file and its ".gz" form count as one old file.
  std::sort(old_files.begin(), old_files.end(), [](const OldLogFile& a, const OldLogFile& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  auto base_name = [](const OldLogFile& f) {
    return f.compressed ? f.name.substr(0, f.name.size() - CompressedSuffix.size()) : f.name;
  };

  std::vector<OldLogFile> keep, drop;
  std::set<std::string> kept_bases;
  for (const auto& f : old_files) {
    bool within_count = settings_.max_backups <= 0 || kept_bases.contains(base_name(f)) ||
                        kept_bases.size() < static_cast<size_t>(settings_.max_backups);
    if (within_count) kept_bases.insert(base_name(f));
    (within_count ? keep : drop).push_back(f);
  }
  if (settings_.max_age > system_clock::duration::zero()) {
    const auto cutoff = settings_.clock() - settings_.max_age;
    std::erase_if(keep, [&](const OldLogFile& f) {
      if (f.time >= cutoff) return false;
      drop.push_back(f);
      return true;
    });
  }

  Status outcome;
  auto note = [&](Status s) {
    if (!s && outcome) outcome = std::move(s);
  };
  auto remove = [&](const std::string& name) {
    if (auto removed = folder.RemoveFile(name); !removed)
      note(Fail("can't remove old log file: " + removed.error().text));
  };
  for (const auto& f : drop) remove(f.name);
  if (settings_.compress) {
    std::set<std::string> compressed;
    for (const auto& f : keep)
      if (f.compressed) compressed.insert(base_name(f));
    for (const auto& f : keep) {
      if (f.compressed) continue;
      // A finished ".gz" exists already (a pass ended between rename and removal).
      if (compressed.contains(f.name)) remove(f.name);
      else note(GzipOldLogFile(folder, f.name));
    }
  }
  return outcome;
}

}  // namespace qc::helpers
