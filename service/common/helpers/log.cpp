#include "helpers/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

namespace qc::helpers {

std::string Code::Render() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "%code%"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value_);
}

Status StderrWriter::Write(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write /dev/stderr: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

static const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Code& code,
                       std::string_view msg) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
  std::string line;
  line.reserve(64 + msg.size());
  line.append(stamp).append(" -*- [").append(LevelName(level)).append("] -*- ");
  line.append(code.Render()).append(" -*- ").append(msg).push_back('\n');
  return line;
}

Logger::Logger()
    : writer_(std::make_unique<StderrWriter>()),
      clock_([] { return std::chrono::system_clock::now(); }),
      fatal_exit_([] { std::_Exit(1); }) {}

void Logger::SetWriter(std::unique_ptr<LogWriter> writer) {
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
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
  std::function<void()> exit;
  {
    std::lock_guard lock(mutex_);
    std::string line = FormatLine(clock_(), level, code, msg);
    if (auto written = writer_->Write(line); !written) {
      std::string note = fmt::format("Failed to write to log, {}\n", written.error().text);
      [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, note.data(), note.size());
    }
    if (level == Level::Fatal) exit = fatal_exit_;
  }
  if (exit) exit();
}

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: background threads log until exit
  return *instance;
}

namespace detail {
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
