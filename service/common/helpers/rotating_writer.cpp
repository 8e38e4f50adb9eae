#include "common/helpers/rotating_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <zlib.h>

#include "common/platform/files.h"
#include "common/platform/os_error.h"

namespace qc::helpers {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view GzSuffix = ".gz";
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::string_view StampShape = "dddd-dd-ddTdd-dd-dd.ddd";
// Two rotations in one millisecond take the next free millisecond; this bounds the search.
constexpr int MaxNameAttempts = 10'000;
// How long the flush task sleeps at most while nothing is held; a held entry wakes it at once.
constexpr auto FlushIdleWait = std::chrono::seconds(1);

struct NameParts {
  std::string_view stem;
  std::string_view ext;  // with its dot, or empty
};

NameParts SplitName(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {file_name, {}};
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string ErrnoText() { return platform::ErrnoMessage(errno); }

// Paths are UTF-8 texts; on Windows a path made from a narrow text would read it in the ANSI
// code page and miss a user folder such as C:\Users\José, so paths are made from UTF-8 here.
fs::path PathOf(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string TextOf(const fs::path& p) {
  std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The log's folder belongs to the logged-on user: its files are opened by the link-safe file
// operations and then handed to stdio. The writer does its own buffering: stdio's would only
// copy every block once more and hide failures until some later call.
Result<std::FILE*> OpenLogFile(const fs::path& p, bool append, std::optional<fs::perms> mode = std::nullopt) {
  const std::string path = TextOf(p);
  // A mode is given only for a file this writer makes: then it must be new, so that no file put
  // there by someone else has its mode changed.
  auto file = platform::OpenForWriting(path, {.mode = 0666, .truncate = !append, .exclusive = mode.has_value()});
  if (!file) return Fail(file.error());
  if (mode) (void)file->SetMode(static_cast<unsigned>(*mode));
  std::FILE* f = platform::ReleaseToStdio(*file, append ? "ab" : "wb");
  if (!f) return Fail(platform::PathError("open", path, "cannot be handed to stdio"));
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Creates the missing folders of `folder` with 0755, parents first.
Status MakeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !Exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (ec && !fs::is_directory(*it)) {
      return Fail(fmt::format("can't make directories for new logfile: mkdir {}: {}", TextOf(*it),
                              ec.message()));
    }
    fs::permissions(*it, fs::perms(0755), ec);  // best effort: the folder is usable either way
  }
  return {};
}

// Closes on every path out of the compression.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string OldLogFileName(std::string_view log_file_name, system_clock::time_point when) {
  using namespace std::chrono;
  auto [stem, ext] = SplitName(log_file_name);
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count(), ext);
}

std::optional<OldLogFile> ParseOldLogFileName(std::string_view log_file_name, std::string_view file_name) {
  using namespace std::chrono;
  auto [stem, ext] = SplitName(log_file_name);
  OldLogFile found{std::string(file_name), {}, false};
  if (file_name.ends_with(GzSuffix)) {
    found.compressed = true;
    file_name.remove_suffix(GzSuffix.size());
  }
  if (file_name.size() != stem.size() + 1 + StampShape.size() + ext.size()) return std::nullopt;
  if (!file_name.starts_with(stem) || file_name[stem.size()] != '-' || !file_name.ends_with(ext))
    return std::nullopt;
  std::string_view stamp = file_name.substr(stem.size() + 1, StampShape.size());
  for (size_t i = 0; i < StampShape.size(); ++i) {
    bool ok = StampShape[i] == 'd' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == StampShape[i];
    if (!ok) return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (stamp[i] - '0');
    return n;
  };
  year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                      day(static_cast<unsigned>(number(8, 2)))};
  int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  found.time = sys_days(date) + hours(h) + minutes(m) + seconds(s) + milliseconds(number(20, 3));
  return found;
}

Status GzipOldLogFile(const std::string& source) {
  const std::string target = source + std::string(GzSuffix);
  const std::string temp = target + ".tmp";
  const fs::path source_path = PathOf(source), target_path = PathOf(target), temp_path = PathOf(temp);
  auto source_file = platform::OpenForReading(source);
  if (!source_file) return Fail("failed to open log file: " + source_file.error().text);
  std::unique_ptr<std::FILE, FileCloser> in(platform::ReleaseToStdio(*source_file, "rb"));
  if (!in) return Fail(platform::PathError("failed to open log file:", source, "cannot be handed to stdio"));

  auto temp_file = platform::OpenForWriting(temp, {.mode = 0666});
  if (!temp_file) return Fail("failed to open compressed log file: " + temp_file.error().text);
  std::error_code ec;
  auto mode = fs::status(source_path, ec).permissions();
  if (!ec) (void)temp_file->SetMode(static_cast<unsigned>(mode));  // keep the old file's access as it was
  // The fastest level: an old log shrinks nearly as much, and the clean-up competes for the
  // processor with the service itself.
  const int fd = platform::ReleaseToDescriptor(*temp_file);
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb1");
  if (!out) {
    if (fd >= 0) platform::CloseDescriptor(fd);
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return Fail(platform::PathError("failed to open compressed log file:", temp, "cannot start compressing"));
  }
  auto give_up = [&](std::string text) {
    if (out) gzclose(out);
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return Fail(std::move(text));
  };

  std::array<char, 64 * 1024> buffer;
  while (true) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      return give_up(fmt::format("failed to compress log file {}: {}", source, gzerror(out, &code)));
    }
    if (n < buffer.size()) break;
  }
  if (std::ferror(in.get())) return give_up(fmt::format("failed to read log file {}", source));
  int closed = gzclose(out);
  out = nullptr;
  if (closed != Z_OK) return give_up(fmt::format("failed to finish compressed log file {}", temp));
  in.reset();

  fs::rename(temp_path, target_path, ec);
  if (ec) return give_up(fmt::format("failed to rename {} to {}: {}", temp, target, ec.message()));
  fs::remove(source_path, ec);
  if (ec) return Fail(fmt::format("failed to remove log file {}: {}", source, ec.message()));
  return {};
}

RotatingFileWriter::RotatingFileWriter(RotatingFileSettings settings)
    : settings_(std::move(settings)),
      path_(PathOf(settings_.path)),
      folder_(path_.has_parent_path() ? path_.parent_path() : fs::path(".")),
      file_name_(TextOf(path_.filename())) {}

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
  if (!file_) {
    if (auto opened = OpenExistingOrNew(line.size()); !opened) return opened;
  } else if (size_ + length > settings_.max_size) {
    // What is held belongs to the file that is moved aside.
    if (auto flushed = FlushHeld(); !flushed) return flushed;
    Close();
    if (auto rotated = OpenNew(); !rotated) return rotated;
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
  if (!file_) {
    size_ -= static_cast<int64_t>(bytes.size());
    return Fail(fmt::format("write {}: file already closed", settings_.path));
  }
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  if (written != bytes.size() || std::fflush(file_) != 0) {
    std::string reason = ErrnoText();
    size_ -= static_cast<int64_t>(bytes.size() - written);
    std::clearerr(file_);  // the next entry tries again
    return Fail(fmt::format("write {}: {}", settings_.path, reason));
  }
  return {};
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
  std::error_code ec;
  auto existing = fs::status(path_, ec);
  if (!ec && fs::is_regular_file(existing)) {
    auto size = static_cast<int64_t>(fs::file_size(path_, ec));
    if (!ec && size + static_cast<int64_t>(next_write) <= settings_.max_size) {
      if (auto opened = OpenLogFile(path_, true)) {
        file_ = *opened;
        size_ = size;
        RequestCleanup();
        return {};
      }
    }
  }
  // Missing, too full to take the entry, or not openable: start afresh beside it.
  if (auto opened = OpenNew(); !opened) return opened;
  RequestCleanup();
  return {};
}

Status RotatingFileWriter::OpenNew() {
  if (auto made = MakeFolders(folder_); !made) return made;
  std::optional<fs::perms> mode;
  if (Exists(path_)) {
    std::error_code ec;
    auto st = fs::status(path_, ec);
    if (!ec) mode = st.permissions();
    if (auto moved = MoveAside(); !moved) return moved;
  }
  // The new file takes over the access the old one had (LogFileInit opens it to everyone).
  auto opened = OpenLogFile(path_, false, mode);
  if (!opened) return Fail("can't open new logfile: " + opened.error().text);
  file_ = *opened;
  size_ = 0;
  return {};
}

Status RotatingFileWriter::MoveAside() {
  auto when = settings_.clock();
  for (int attempt = 0; attempt < MaxNameAttempts; ++attempt, when += std::chrono::milliseconds(1)) {
    const std::string name = OldLogFileName(file_name_, when);
    if (Exists(folder_ / PathOf(name)) || Exists(folder_ / PathOf(name + std::string(GzSuffix)))) continue;
    std::error_code ec;
    fs::rename(path_, folder_ / PathOf(name), ec);
    if (ec) return Fail(fmt::format("can't rename log file: {}", ec.message()));
    return {};
  }
  return Fail(fmt::format("can't rename log file: no free old-file name for {}", settings_.path));
}

void RotatingFileWriter::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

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
  const fs::path& folder = folder_;
  std::vector<OldLogFile> old_files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(fmt::format("can't read log file directory: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("can't read log file directory: {}", ec.message()));
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto old = ParseOldLogFileName(file_name_, TextOf(it->path().filename()))) old_files.push_back(*old);
  }
  // Newest first; a file and its ".gz" form count as one old file.
  std::sort(old_files.begin(), old_files.end(), [](const OldLogFile& a, const OldLogFile& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  auto base_name = [](const OldLogFile& f) {
    return f.compressed ? f.name.substr(0, f.name.size() - GzSuffix.size()) : f.name;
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
  for (const auto& f : drop) {
    fs::remove(folder / PathOf(f.name), ec);
    if (ec) note(Fail(fmt::format("can't remove old log file {}: {}", f.name, ec.message())));
  }
  if (settings_.compress) {
    std::set<std::string> compressed;
    for (const auto& f : keep)
      if (f.compressed) compressed.insert(base_name(f));
    for (const auto& f : keep) {
      if (f.compressed) continue;
      const fs::path path = folder / PathOf(f.name);
      if (compressed.contains(f.name)) {
        // A finished ".gz" exists already (a pass ended between rename and removal).
        fs::remove(path, ec);
        if (ec) note(Fail(fmt::format("can't remove old log file {}: {}", f.name, ec.message())));
        continue;
      }
      note(GzipOldLogFile(TextOf(path)));
    }
  }
  return outcome;
}

}  // namespace qc::helpers
