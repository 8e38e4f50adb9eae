/*
 * Builds log lines and hands them to a replaceable writer under one lock. An entry takes its time
 * from the clock, its stamp from a cache and its text from a reused buffer, then goes to the
 * writer; errors and worse are flushed at once. A failed write or flush is told on standard error
 * and the entry isn't retried. A fatal entry runs the exit function last, after the lock is
 * released.
 */
#include "common/helpers/log.h"

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <iterator>
#include <utility>

#include "common/platform/console.h"

namespace qc::helpers {

std::string Code::Render() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Code::AppendTo(std::string& out) const {
  if (const auto* text = std::get_if<std::string>(&value_)) out += *text;
  else if (const auto* number = std::get_if<int64_t>(&value_)) fmt::format_to(std::back_inserter(out), "{}", *number);
  else if (const auto* flag = std::get_if<bool>(&value_)) out += *flag ? "true" : "false";
  else out += "%code%";
}

// Goes straight to standard error: callers here hold the logger's lock, which isn't recursive, so
// logging from this function would deadlock.
void ReportWriteFailure(const Error& error) {
  (void)platform::WriteToStandardStream(platform::StandardStream::Error,
                                        fmt::format("Failed to write to log, {}\n", error.text));
}

Status StderrWriter::Write(std::string_view line) {
  return platform::WriteToStandardStream(platform::StandardStream::Error, line);
}

namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  // Reached only by a value outside the enum.
  return "UNKNOWN";
}

void AppendLine(std::string& out, std::string_view stamp, Level level, const Code& code, std::string_view msg) {
  out.append(stamp).append(" -*- [").append(LevelName(level)).append("] -*- ");
  code.AppendTo(out);
  out.append(" -*- ").append(msg).push_back('\n');
}

// An entry of this size grows the reused line buffer; keeping that much for life would waste it.
constexpr size_t KeptLineCapacity = 64 * 1024;

}  // namespace

// The view points into the cache's own buffer and holds until a call for a different second
// rewrites it. 10:00:05.100 and 10:00:05.900 share one conversion.
std::string_view TimeStampCache::Stamp(std::chrono::system_clock::time_point when) {
  auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (second != second_) {
    std::time_t t = std::chrono::system_clock::to_time_t(second);
    const std::tm local = platform::LocalTime(t);
    length_ = std::strftime(text_, sizeof text_, format_, &local);
    second_ = second;
  }
  return {text_, length_};
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Code& code,
                       std::string_view msg) {
  TimeStampCache stamps;
  std::string line;
  line.reserve(64 + msg.size());
  AppendLine(line, stamps.Stamp(when), level, code, msg);
  return line;
}

Logger::Logger()
    : writer_(std::make_unique<StderrWriter>()),
      clock_([] { return std::chrono::system_clock::now(); }),
      fatal_exit_([] { std::_Exit(1); }) {}

// `writer` must not be null: later entries and flushes use it unchecked.
void Logger::SetWriter(std::unique_ptr<LogWriter> writer) {
  // Outlives the lock's scope, so the old writer is destroyed after the lock is released.
  std::unique_ptr<LogWriter> previous;
  {
    std::lock_guard lock(mutex_);
    if (auto flushed = writer_->Flush(); !flushed) ReportWriteFailure(flushed.error());
    previous = std::exchange(writer_, std::move(writer));
  }
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void Logger::SetFatalExit(std::function<void()> exit) {
  std::lock_guard lock(mutex_);
  fatal_exit_ = std::move(exit);
}

void Logger::Log(Level level, const Code& code, std::string_view msg) {
  // Copied under the lock but called outside it, so a replaced exit may log or flush without
  // deadlock.
  std::function<void()> exit;
  {
    std::lock_guard lock(mutex_);
    line_.clear();
    AppendLine(line_, stamps_.Stamp(clock_()), level, code, msg);
    if (auto written = writer_->Write(line_); !written) ReportWriteFailure(written.error());
    // An error may be the last thing the process says: it must reach the file now.
    if (level >= Level::Error) {
      if (auto flushed = writer_->Flush(); !flushed) ReportWriteFailure(flushed.error());
    }
    // clear() keeps the capacity, so a swap with an empty string is what gives the memory back.
    if (line_.capacity() > KeptLineCapacity) std::string().swap(line_);
    if (level == Level::Fatal) exit = fatal_exit_;
  }
  if (exit) exit();
}

void Logger::Flush() {
  std::lock_guard lock(mutex_);
  if (auto flushed = writer_->Flush(); !flushed) ReportWriteFailure(flushed.error());
}

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: background threads log until exit
  return *instance;
}

namespace detail {
// Sprint("a", 1, 2) gives "a1 2", since only 1 and 2 are neighbours that are both non-texts;
// Sprintln gives "a 1 2".
std::string Join(std::initializer_list<Piece> pieces, bool spaces_always) {
  std::string out;
  const Piece* previous = nullptr;
  for (const Piece& p : pieces) {
    if (previous && (spaces_always || (!previous->is_text && !p.is_text))) out.push_back(' ');
    out += p.text;
    previous = &p;
  }
  return out;
}
}  // namespace detail

}  // namespace qc::helpers
