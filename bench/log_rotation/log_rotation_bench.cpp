// Log lines per second through our logger and rotating writer (rotation and background gzip
// included) against spdlog's rotating_file_sink writing the same lines with the same size limit
// and file count. Rounds alternate the order so that neither side always gets a warm cache.
//
//   log_rotation_bench [--lines N] [--rounds R] [--dir FOLDER]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "common/base/error.h"
#include "common/helpers/log.h"
#include "common/helpers/rotating_writer.h"
#include "common/platform/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t MaxSize = 1'048'576;
constexpr int MaxFiles = 10;

struct Options {
  int lines = 200'000;
  int rounds = 3;
  // Left empty, ParseOptions creates a temporary folder.
  fs::path dir;
};

// The same entries for every contender: the kinds of messages the services log, with codes.
struct Entry {
  std::string code;
  std::string msg;
};

// Builds the same list on every call, without randomness, so all contenders log identical text and
// differ only in how they write it.
std::vector<Entry> MakeEntries() {
  const char* samples[] = {
      "Connection state changed to CONNECTING",
      "Received from management interface: >STATE:1721826972,ASSIGN_IP,,10.8.0.6,,,,",
      "Executing command powershell.exe /c Get-NetAdapter | Select-Object Name, InterfaceDescription",
      "request errorEOF",
      "Log file location : C:\\Users\\alice\\AppData\\Roaming\\Quelvar Connect\\service.log",
      "Helper service is running",
  };
  const char* codes[] = {"-----", "20000", "62005", "99004", "110001", "60002"};
  std::vector<Entry> entries;
  for (int i = 0; i < 1024; ++i) {
    // With six samples and six codes both indexes move in step: i = 8 picks index 2 in each, as 56
    // % 6 is 2. The entry number keeps the messages distinct.
    entries.push_back({codes[i % std::size(codes)],
                       fmt::format("{} (entry {})", samples[(i * 7) % std::size(samples)], i)});
  }
  return entries;
}

struct Outcome {
  double write_seconds = 0;  // the logging loop only
  double drain_seconds = 0;  // waiting for background work after it (our clean-up)
  size_t files_left = 0;
  bool ok = true;
  std::string note;
};

// Uses the overloads that do not throw: a missing folder gives 0, and an error midway ends the
// count with what was found so far.
size_t CountFiles(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct OurSettings {
  bool compress = true;
  bool buffered = true;  // false: every entry reaches the file at once
};

Outcome RunOurs(const fs::path& dir, const std::vector<Entry>& entries, int lines, OurSettings mode) {
  Outcome out;
  auto folder = qc::platform::Folder::Open(dir.string(), "");
  if (!folder) {
    out.ok = false;
    out.note = folder.error().text;
    return out;
  }
  qc::helpers::RotatingFileSettings settings;
  settings.folder = std::make_shared<qc::platform::Folder>(std::move(*folder));
  settings.file_name = "service.log";
  settings.max_size = MaxSize;
  settings.max_backups = MaxFiles;
  settings.compress = mode.compress;
  if (!mode.buffered) settings.buffer_size = 0;
  auto owned = std::make_unique<qc::helpers::RotatingFileWriter>(settings);
  auto* writer = owned.get();
  qc::helpers::Logger logger;
  logger.SetWriter(std::move(owned));

  auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    const Entry& e = entries[static_cast<size_t>(i) % entries.size()];
    logger.Info(e.code, e.msg);
  }
  logger.Flush();  // what is still held counts, as spdlog's final flush does
  auto written = Clock::now();
  out.ok = writer->WaitForCleanupIdle(std::chrono::seconds(120));
  if (!out.ok) out.note = "clean-up did not finish within 120 s";
  if (auto cleaned = writer->LastCleanupStatus(); !cleaned) {
    out.ok = false;
    out.note = cleaned.error().text;
  }
  out.write_seconds = Seconds(written - start);
  out.drain_seconds = Seconds(Clock::now() - written);
  out.files_left = CountFiles(dir);
  return out;
}

// spdlog reports a file it cannot open by throwing; the catch turns that into a failed outcome so
// the other contenders still run.
Outcome RunSpdlog(const fs::path& dir, const std::vector<Entry>& entries, int lines, bool flush_each) {
  Outcome out;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "service.log").string(),
                                                                       MaxSize, MaxFiles);
    // Built directly and not through spdlog's registry, so using the same name in every run cannot
    // clash.
    spdlog::logger logger("bench", sink);
    // The same line layout as ours; spdlog's level names are lower case but as long.
    logger.set_pattern("%d/%m/%Y %H:%M:%S -*- [%l] -*- %v");
    // Every line is logged at info level, so this flushes after each one.
    if (flush_each) logger.flush_on(spdlog::level::info);
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
      const Entry& e = entries[static_cast<size_t>(i) % entries.size()];
      // The code goes into the message because the pattern has no field for it; the separator
      // completes the shared line layout.
      logger.info("{} -*- {}", e.code, e.msg);
    }
    logger.flush();
    // drain_seconds stays 0: this sink rotates inside the logging call and leaves no background
    // work.
    out.write_seconds = Seconds(Clock::now() - start);
  } catch (const std::exception& e) {
    out.ok = false;
    out.note = e.what();
  }
  // The logger and sink went out of scope with the try block, so the files are closed by now.
  out.files_left = CountFiles(dir);
  return out;
}

qc::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return qc::Fail(fmt::format("missing value after {}", arg));
    std::string value = argv[++i];
    if (arg == "--lines") o.lines = std::atoi(value.c_str());
    else if (arg == "--rounds") o.rounds = std::atoi(value.c_str());
    else if (arg == "--dir") o.dir = value;
    else return qc::Fail(fmt::format("unknown option {}", arg));
  }
  // atoi gives 0 for text that is not a number, so that is refused here too.
  if (o.lines <= 0 || o.rounds <= 0) return qc::Fail("--lines and --rounds must be positive");
  if (o.dir.empty()) {
    // Done last, so wrong options leave no folder behind. mkdtemp replaces the X's in place, which
    // is why it gets a writable string.
    std::string pattern = (fs::temp_directory_path() / "log-rotation-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return qc::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    o.dir = pattern;
  }
  return o;
}

// Needs at least one value, which the check on --rounds ensures. {1, 2, 4, 8} gives 3, the mean of
// the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\nusage: log_rotation_bench [--lines N] [--rounds R] [--dir FOLDER]\n",
               options.error().text);
    return 2;
  }
  const auto entries = MakeEntries();
  const int lines = options->lines;

  struct Contender {
    const char* name;
    std::function<Outcome(const fs::path&)> run;
    std::vector<double> rates;
  };
  // The first entry is the baseline of the final ratios, so it must stay first. The lambdas refer
  // to entries and lines, which outlive them.
  std::vector<Contender> contenders = {
      {"ours (Logger + RotatingFileWriter, gzip)",
       [&](const fs::path& d) { return RunOurs(d, entries, lines, {}); }, {}},
      // Shows what the background gzip costs the writing thread on a busy machine.
      {"ours, compression off",
       [&](const fs::path& d) { return RunOurs(d, entries, lines, {.compress = false}); }, {}},
      // Every entry on disk at once: the counterpart of spdlog flushing each line.
      {"ours, write each line",
       [&](const fs::path& d) { return RunOurs(d, entries, lines, {.buffered = false}); }, {}},
      {"spdlog rotating_file_sink, buffered",
       [&](const fs::path& d) { return RunSpdlog(d, entries, lines, false); }, {}},
      {"spdlog rotating_file_sink, flush each line",
       [&](const fs::path& d) { return RunSpdlog(d, entries, lines, true); }, {}},
  };

  fmt::print("{} lines per run, {} rounds, max size {} bytes, {} old files, folder {}\n", lines,
             options->rounds, MaxSize, MaxFiles, options->dir.string());
  bool all_ok = true;
  for (int round = 0; round < options->rounds; ++round) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      // Odd rounds run the contenders in reverse order.
      auto& c = contenders[round % 2 ? contenders.size() - 1 - k : k];
      // The pointer difference is the contender's fixed index, whatever the running order: round 1
      // begins with the last of the five, in "round1-4".
      fs::path dir = options->dir / fmt::format("round{}-{}", round, &c - contenders.data());
      std::error_code ec;
      fs::create_directories(dir, ec);
      Outcome out = c.run(dir);
      // Each run starts in an empty folder, and the disk holds the logs of one run at a time.
      fs::remove_all(dir, ec);
      // Drain time is left out, so background compression lowers this rate only as far as it slows
      // the logging loop.
      double rate = lines / out.write_seconds;
      c.rates.push_back(rate);
      // A failed run does not stop the others, but it makes the exit code 1.
      all_ok = all_ok && out.ok;
      fmt::print("round {}  {:<45} {:>11.0f} lines/s  (write {:.3f} s, drain {:.3f} s, {} files){}\n", round,
                 c.name, rate, out.write_seconds, out.drain_seconds, out.files_left,
                 out.ok ? "" : "  FAILED: " + out.note);
    }
  }

  fmt::print("\nmedian lines/s\n");
  const double ours = Median(contenders[0].rates);
  for (const auto& c : contenders) {
    double m = Median(c.rates);
    // Above 1.00 our logger is faster than this row; the first row compares it with itself.
    fmt::print("  {:<45} {:>11.0f}   ours/this = {:.2f}\n", c.name, m, ours / m);
  }
  std::error_code ec;
  // Deletes the folder only if it is empty, so a --dir that holds other files is kept.
  fs::remove(options->dir, ec);
  return all_ok ? 0 : 1;
}
