#pragma once
// The process-wide logger: one line per entry in the template
// "%time% -*- [%lvl%] -*- %code% -*- %msg%\n", serialised by one lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/base/error.h"

namespace qc::helpers {

enum class Level { Debug, Info, Warning, Error, Fatal };

// The "code" field: absent, a text, a whole number or a boolean.
class Code {
 public:
  Code() = default;
  Code(const char* text) : value_(std::string(text)) {}
  Code(std::string text) : value_(std::move(text)) {}
  Code(std::string_view text) : value_(std::string(text)) {}
  template <class N>
    requires(std::is_integral_v<N> && !std::is_same_v<N, bool>)
  Code(N number) : value_(static_cast<int64_t>(number)) {}
  Code(bool flag) : value_(flag) {}

  bool present() const { return !std::holds_alternative<std::monostate>(value_); }
  // What replaces %code%; an absent code leaves the placeholder in the line.
  std::string Render() const;
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::monostate, std::string, int64_t, bool> value_;
};

inline const Code NoCode{};

// Where finished lines go. Implementations need not lock: the logger serialises calls.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status Write(std::string_view line) = 0;
  // Writers that hold lines back hand them over here; the logger calls it after Error and
  // Fatal entries and when the process ends.
  virtual Status Flush() { return {}; }
};

// "Failed to write to log, <text>" on standard error: the one place a lost entry is told.
void ReportWriteFailure(const Error& error);

// Writes to standard error (development mode).
class StderrWriter : public LogWriter {
 public:
  Status Write(std::string_view line) override;
};

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Code& code,
                       std::string_view msg);

// Local time in a strftime layout (by default "dd/mm/yyyy HH:MM:SS"), converted once per second:
// the conversion costs more than the rest of a line, and it takes a process-wide lock.
class TimeStampCache {
 public:
  explicit TimeStampCache(const char* format = "%d/%m/%Y %H:%M:%S") : format_(format) {}
  std::string_view Stamp(std::chrono::system_clock::time_point when);

 private:
  const char* format_;
  std::chrono::sys_seconds second_ = std::chrono::sys_seconds::min();
  char text_[32] = {};
  size_t length_ = 0;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger();
  void SetWriter(std::unique_ptr<LogWriter> writer);
  void SetClock(Clock clock);
  // Fatal ends the process with exit code 1 after writing; tests replace the exit.
  void SetFatalExit(std::function<void()> exit);

  void Log(Level level, const Code& code, std::string_view msg);
  // Hands held-back lines to the file; failures are reported like failed entries.
  void Flush();

  void Debug(std::string_view msg) { Log(Level::Debug, NoCode, msg); }
  void Info(std::string_view msg) { Log(Level::Info, NoCode, msg); }
  void Warning(std::string_view msg) { Log(Level::Warning, NoCode, msg); }
  void Error(std::string_view msg) { Log(Level::Error, NoCode, msg); }
  void Fatal(std::string_view msg) { Log(Level::Fatal, NoCode, msg); }
  void Debug(const Code& c, std::string_view msg) { Log(Level::Debug, c, msg); }
  void Info(const Code& c, std::string_view msg) { Log(Level::Info, c, msg); }
  void Warning(const Code& c, std::string_view msg) { Log(Level::Warning, c, msg); }
  void Error(const Code& c, std::string_view msg) { Log(Level::Error, c, msg); }
  void Fatal(const Code& c, std::string_view msg) { Log(Level::Fatal, c, msg); }

 private:
  std::mutex mutex_;
  std::unique_ptr<LogWriter> writer_;
  Clock clock_;
  std::function<void()> fatal_exit_;
  TimeStampCache stamps_;
  std::string line_;  // reused for every entry
};

// The process-wide logger; development set-up (standard error) until LogFileInit says otherwise.
// The process must call logger().Flush() before it ends (std::_Exit skips every destructor).
Logger& logger();

// Message composition of list calls: texts are joined as they are; a space goes between two
// neighbours only when neither is a text (errors and numbers are not texts).
namespace detail {
struct Piece {
  std::string text;
  bool is_text;
};
inline Piece ToPiece(const std::string& s) { return {s, true}; }
inline Piece ToPiece(std::string_view s) { return {std::string(s), true}; }
inline Piece ToPiece(const char* s) { return {s, true}; }
inline Piece ToPiece(const qc::Error& e) { return {e.text, false}; }
template <class N>
  requires std::is_arithmetic_v<N>
Piece ToPiece(N n) {
  if constexpr (std::is_same_v<N, bool>) return {n ? "true" : "false", false};
  else return {std::to_string(n), false};
}
std::string Join(std::initializer_list<Piece> pieces, bool spaces_always);
}  // namespace detail

template <class... Args>
std::string Sprint(const Args&... args) {
  return detail::Join({detail::ToPiece(args)...}, false);
}
// Line-style composition: one space between every two values.
template <class... Args>
std::string Sprintln(const Args&... args) {
  return detail::Join({detail::ToPiece(args)...}, true);
}

}  // namespace qc::helpers
