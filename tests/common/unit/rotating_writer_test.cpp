/*
 * Runs RotatingFileWriter against real temporary folders and checks the names and bytes left
 * there, the error texts and the reported notes. An entry passed to Write may stay in memory until
 * the block fills, a timer fires, Flush is called or the writer is destroyed, so tests call Flush
 * before they read the current log. Rotation and the first opening start a clean-up pass on
 * another thread, which compresses and removes old files; WaitForCleanupIdle must return before
 * the folder is listed. File names and ages follow a clock moved by hand, while the flush timer
 * and the waits run in real time.
 */
#include "common/helpers/rotating_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers/log.h"
#include "common/platform/files.h"
#include "support/env_override.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "support/unmade_cases.h"

namespace qc::helpers {
namespace {

namespace fs = std::filesystem;
namespace os = qc::testing::os;
using namespace std::chrono;

// 2024-07-24T13:16:12.345Z
const system_clock::time_point Start = sys_days{2024y / July / 24} + 13h + 16min + 12s + 345ms;
// An upper bound in real time, unaffected by ManualClock. A pass that ends sooner returns sooner,
// so only a hanging clean-up costs the full ten seconds.
constexpr auto IdleWait = 10s;

// A clock the test moves by hand; read from the writer and from its clean-up thread.
class ManualClock {
 public:
  // The time is kept in whole milliseconds, the precision of the old files' names, so a name can
  // be worked out exactly from Start and the advances made.
  explicit ManualClock(system_clock::time_point t) : ms_(std::make_shared<std::atomic<int64_t>>(Millis(t))) {}
  void Advance(milliseconds d) { ms_->fetch_add(d.count()); }
  // The returned function holds its own reference to the counter instead of a pointer to this
  // object. It stays valid in copied settings, and a later Advance is seen through functions that
  // were handed out earlier.
  RotatingFileSettings::Clock Fn() const {
    return [ms = ms_] { return system_clock::time_point(milliseconds(ms->load())); };
  }

 private:
  static int64_t Millis(system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
  }
  std::shared_ptr<std::atomic<int64_t>> ms_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, a test must also check the folder's names or fs::exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps "\n" as one byte on Windows too, which the size limits counted in bytes depend
// on. The stream closes on return, so the content is there for the writer's next step.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A failed opening comes back as a marker text with the path, so the caller's comparison fails and
// shows which file was meant. gzread gives 0 at the end and a negative number on an error; both
// end the loop with what was unpacked so far.
std::string Gunzip(const fs::path& p) {
  gzFile in = gzopen(p.string().c_str(), "rb");
  if (!in) return "<cannot open " + p.string() + ">";
  std::string out;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// In byte order '-' comes before '.', which puts "service-2024..." ahead of "service.log" in the
// expected lists.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#ifndef _WIN32
// Only the nine permission bits are kept. A failed stat gives 0, which cannot be mistaken for the
// 0666 a test expects.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

// Polls until the file holds exactly `expected`; false when `limit` passes first.
bool WaitForContent(const fs::path& p, const std::string& expected, milliseconds limit = 5s) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = steady_clock::now() + limit;
  while (ReadFile(p) != expected) {
    // The deadline is looked at only after a read that did not match, so the file is read at least
    // once whatever the limit.
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#ifdef _WIN32
// Windows has no limit of a process's file size, and Wine ignores byte-range locks on writes.
constexpr const char* NoFailingWrites = "no way here to make writes to the open log file fail";
#else
// While it lives, writes to regular files past `bytes` fail with EFBIG (SIGXFSZ is ignored):
// a full disk for the writer, without one.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered: an unprivileged process may raise it again up to the untouched
  // hard limit, which the destructor needs. The limit holds for the whole process, so it also
  // reaches writes from the writer's own threads.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process. It is ignored before the limit drops, so a
    // write past the limit returns an error instead.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse: the limit goes back up before the old signal handler returns, leaving no
  // moment in which a write could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// While it lives, no new file descriptor can be had.
class DescriptorLimit {
 public:
  // Descriptors that are already open keep working under a soft limit of 0; only a new one is
  // refused. A log folder held before this object is made therefore stays open.
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};
#endif

// The notes the writer gives off its caller's thread.
class Notes {
 public:
  // The function captures this object by address, so a Notes must outlive the writer that reports
  // to it. The tests declare it before the writer, which makes it the later one to be destroyed.
  RotatingFileSettings::Report Fn() {
    return [this](std::string_view note) {
      std::lock_guard lock(mutex_);
      notes_.emplace_back(note);
      arrived_.notify_all();
    };
  }
  // On a timeout it returns the notes that did arrive, so the caller's comparison fails and prints
  // them. More than `count` may come back. The copy is made under the lock, since a report can
  // arrive at the same time.
  std::vector<std::string> WaitFor(size_t count, milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return notes_.size() >= count; });
    return notes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> notes_;
};

// The folder held open, as the services hand it to the writer.
std::shared_ptr<const platform::Folder> Held(const fs::path& folder) {
  // ASSERT macros work only in functions that return void, so a failed opening is recorded with
  // ADD_FAILURE and a null folder is returned.
  auto opened = platform::Folder::Open(folder.string(), "");
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    return nullptr;
  }
  return std::make_shared<platform::Folder>(std::move(*opened));
}

#ifndef _WIN32
// How the writer names the log in its errors (of writes that only POSIX can make fail here).
std::string LogPath(const RotatingFileSettings& settings) {
  return platform::JoinName(settings.folder->Path(), settings.file_name);
}
#endif

// Every test gets a new fixture, hence an empty folder and a clock at Start. Writers are locals of
// the test bodies and are destroyed before `dir`, so their last held entries still find the
// folder.
class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingFileSettings Settings(int64_t max_size, bool compress, std::string name = "service.log") {
    return SettingsIn(dir.path(), max_size, compress, std::move(name));
  }
  RotatingFileSettings SettingsIn(const fs::path& folder, int64_t max_size, bool compress,
                                  std::string name = "service.log") {
    // Fields not set here, such as the number of backups, the block size and the flush interval,
    // keep their defaults. Tests that depend on other values change the returned copy before they
    // build the writer.
    RotatingFileSettings s;
    s.folder = Held(folder);
    s.file_name = std::move(name);
    s.max_size = max_size;
    s.compress = compress;
    s.clock = clock.Fn();
    return s;
  }

  qc::testing::TempDir dir;
  ManualClock clock{Start};
};

// With a limit of 20, two entries of 10 bytes fill the file exactly and stay together. The next 2
// bytes would make 22, so the file is moved aside first and the new entry starts its successor.
TEST_F(RotatingWriterTest, EntryThatWouldPassTheLimitGoesIntoANewFileAndTheOldOneIsGzipped) {
  RotatingFileWriter writer(Settings(20, true));
  ASSERT_TRUE(writer.Write("0123456789"));
  ASSERT_TRUE(writer.Write("abcdefghij"));  // exactly at the limit: no rotation yet
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"service.log"});
  // The access is widened by hand after the file was made, so the mode checked at the end can only
  // have been taken over from the old file.
  fs::permissions(dir.path() / "service.log", fs::perms(0666));

  ASSERT_TRUE(writer.Write("X\n"));
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
  EXPECT_TRUE(writer.LastCleanupStatus());
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"service-2024-07-24T13-16-12.345.log.gz", "service.log"}));
  EXPECT_EQ(Gunzip(dir.path() / "service-2024-07-24T13-16-12.345.log.gz"), "0123456789abcdefghij");
  // The entry may still be held in memory, so it is flushed before the file is read.
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), "X\n");
#ifndef _WIN32
  EXPECT_EQ(Mode(dir.path() / "service.log"), 0666u) << "the new file keeps the old file's access";
#endif
}

TEST_F(RotatingWriterTest, OldFileNameIsUtcWithMillisecondsAndSameMillisecondRotationsStayApart) {
  // A zone far from UTC shows a local-time name at once.
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // changed.
  std::string saved_tz = saved ? saved : "";
  // In the POSIX form the sign is reversed: this zone is 5 h 30 min ahead of UTC. A name in local
  // time would show 18-46-12 instead of 13-16-12.
  os::SetVariable("TZ", "QLV-05:30");
  os::ReloadTimeZone();

  RotatingFileWriter writer(Settings(4, false));
  // Two entries of 3 bytes pass the limit of 4, so each entry after the first rotates. The three
  // rotations share one clock value and must get three names: .345 for "aaa", then .346 and .347,
  // each one millisecond further.
  for (const char* entry : {"aaa", "bbb", "ccc", "ddd"}) ASSERT_TRUE(writer.Write(entry));  // clock stands still
  clock.Advance(1h);
  ASSERT_TRUE(writer.Write("eee"));
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));

  // A variable that was not set is removed again, since an empty TZ is a different setting from
  // none.
  if (saved) os::SetVariable("TZ", saved_tz);
  else os::UnsetVariable("TZ");
  os::ReloadTimeZone();

  // "ddd" is moved aside only when "eee" arrives, after the clock moved an hour. Its name is free,
  // so it keeps the true .345.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{
                                   "service-2024-07-24T13-16-12.345.log",
                                   "service-2024-07-24T13-16-12.346.log",
                                   "service-2024-07-24T13-16-12.347.log",
                                   "service-2024-07-24T14-16-12.345.log",
                                   "service.log",
                               }));
  EXPECT_EQ(ReadFile(dir.path() / "service-2024-07-24T13-16-12.345.log"), "aaa");
  EXPECT_EQ(ReadFile(dir.path() / "service-2024-07-24T13-16-12.347.log"), "ccc");
  EXPECT_EQ(ReadFile(dir.path() / "service-2024-07-24T14-16-12.345.log"), "ddd");
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), "eee");
}

// The bytes already in the file count towards the limit: 16 + 4 = 20 still fits and is appended,
// while 16 + 5 = 21 moves the existing file aside before anything is written.
TEST_F(RotatingWriterTest, FirstOpeningAppendsOrMovesTheExistingFileAside) {
  struct Case {
    std::string existing;
    std::string entry;
    std::vector<std::string> names;
    std::string log_content;
  };
  const std::vector<Case> cases = {
      {"0123456789012345", "abcd", {"service.log"}, "0123456789012345abcd"},
      {"0123456789012345", "abcde", {"service-2024-07-24T13-16-12.345.log", "service.log"}, "abcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case has a folder of its own, so an old file from one cannot show up in the names of
    // the next.
    qc::testing::TempDir case_dir;
    const fs::path log = case_dir.path() / "service.log";
    WriteFile(log, c.existing);
    RotatingFileWriter writer(SettingsIn(case_dir.path(), 20, false));
    ASSERT_TRUE(writer.Write(c.entry));
    ASSERT_TRUE(writer.Flush());
    ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
    EXPECT_EQ(Names(case_dir.path()), c.names);
    EXPECT_EQ(ReadFile(log), c.log_content);
  }
}

TEST_F(RotatingWriterTest, OversizedEntryIsRefusedAndWritesNothing) {
  RotatingFileWriter writer(Settings(20, false));
  auto refused = writer.Write(std::string(21, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "write length 21 exceeds maximum file size 20");
  // The length is checked before the log is opened, so a refused entry does not even leave an
  // empty file. The entry of exactly 20 bytes that follows is accepted, so a refusal does not
  // block the writer.
  EXPECT_FALSE(fs::exists(dir.path() / "service.log"));
  EXPECT_TRUE(writer.Write(std::string(20, 'y')));
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), std::string(20, 'y'));
}

// The log's folder is the user's: a link planted at the log's name, or at the name its
// compressed copy is written under, is never written through.
TEST_F(RotatingWriterTest, LinksPlantedInTheFolderAreNeverWrittenThrough) {
  qc::testing::TempDir outside;
  const fs::path secret = outside.path() / "secret";
  WriteFile(secret, "secret");
  qc::testing::UnmadeCases unmade;
  if (!unmade.Made(os::MakeFileLink(secret, dir.path() / "service.log"), "a link at the log's name"))
    return unmade.SkipIfAny();
  // An hour old is well within the 15 days, so the clean-up wants to compress this file and has to
  // open the linked temporary name to do it.
  const std::string old = OldLogFileName("service.log", Start - 1h);
  WriteFile(dir.path() / old, "old entries\n");
  ASSERT_FALSE(os::MakeFileLink(secret, dir.path() / (old + ".gz.tmp")));

  Notes notes;
  auto settings = Settings(1000, true);
  settings.report = notes.Fn();
  RotatingFileWriter writer(settings);
  ASSERT_TRUE(writer.Write("entry\n"));
  ASSERT_TRUE(writer.Flush());
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));

  EXPECT_EQ(ReadFile(secret), "secret");
  EXPECT_FALSE(os::IsLink(dir.path() / "service.log"));
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), "entry\n");
  auto cleaned = writer.LastCleanupStatus();
  ASSERT_FALSE(cleaned);
#ifdef _WIN32
  const std::string refusal = "not a regular file";  // Windows opens the link itself
#else
  const std::string refusal = "too many levels of symbolic links";
#endif
  EXPECT_EQ(cleaned.error().text, "failed to open compressed log file: open " +
                                      platform::JoinName(settings.folder->Path(), old + ".gz.tmp") + ": " + refusal);
  // The uncompressed file stays when its compressed copy cannot be made, so a failed pass loses no
  // entries.
  EXPECT_EQ(ReadFile(dir.path() / old), "old entries\n");
}

// The names on the way to the log's folder are the user's too: once the writer holds the folder,
// a folder or a link put at its path meanwhile gets none of the log's files and loses none of
// its own.
TEST_F(RotatingWriterTest, RotationAndCleanUpStayInTheHeldFolderWhenItsPathIsTakenOver) {
  // One name for each outcome of the pass: 16 days old is past the age limit and is removed, an
  // hour old is compressed, and the name at Start is the one the rotation below gives to "first
  // entry".
  const std::string stale = OldLogFileName("service.log", Start - days(16));
  const std::string recent = OldLogFileName("service.log", Start - 1h);
  const std::string rotated = OldLogFileName("service.log", Start);
  qc::testing::UnmadeCases unmade;
  for (bool by_link : {false, true}) {
    const std::string what = by_link ? "a link to another folder" : "another folder";
    SCOPED_TRACE(what);
    qc::testing::TempDir top;
    const fs::path logs = top.path() / "logs", moved = top.path() / "moved", other = top.path() / "other";
    fs::create_directory(logs);
    RotatingFileWriter writer(SettingsIn(logs, 20, true));
    ASSERT_TRUE(writer.Write("first entry\n"));
    ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
    // Written only after the first pass is idle, so they are left for the pass that runs once the
    // path has been taken over. Each file holds its own name, which later shows whose content was
    // compressed.
    for (const auto& name : {stale, recent}) WriteFile(logs / name, name);

    std::error_code renamed;
    fs::rename(logs, moved, renamed);
#ifdef _WIN32
    if (renamed) GTEST_SKIP() << "Windows keeps the held folder from being renamed: " << renamed.message();
#endif
    ASSERT_FALSE(renamed) << renamed.message();
    // The same names wait in the folder that takes over the path.
    fs::create_directory(other);
    // With the same names in place, a writer that went by the path would remove the stale file,
    // compress the recent one and move this service.log aside.
    for (const auto& name : {stale, recent, std::string("service.log")}) WriteFile(other / name, "theirs");
    if (!by_link) fs::rename(other, logs);
    else if (!unmade.Made(os::MakeFolderLink(other, logs), what)) continue;
    // A link leaves the real folder at `other`; without one, `other` itself was renamed to `logs`.
    const fs::path taken_over = by_link ? other : logs;

    // The first entry has 12 bytes and this one 13; together 25 pass the limit of 20.
    ASSERT_TRUE(writer.Write("second entry\n"));  // past the limit: a rotation and a clean-up pass
    ASSERT_TRUE(writer.Flush());
    ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
    EXPECT_TRUE(writer.LastCleanupStatus()) << writer.LastCleanupStatus().error().text;

    EXPECT_EQ(Names(taken_over), (std::vector<std::string>{stale, recent, "service.log"}));
    for (const auto& name : Names(taken_over)) EXPECT_EQ(ReadFile(taken_over / name), "theirs") << name;
    // The held folder went through the full pass under its new name: the stale file is gone, the
    // other two are compressed, and the new log is in place.
    EXPECT_EQ(Names(moved), (std::vector<std::string>{recent + ".gz", rotated + ".gz", "service.log"}));
    EXPECT_EQ(Gunzip(moved / (rotated + ".gz")), "first entry\n");
    EXPECT_EQ(Gunzip(moved / (recent + ".gz")), recent);
    EXPECT_EQ(ReadFile(moved / "service.log"), "second entry\n");
  }
  unmade.SkipIfAny();
}

TEST_F(RotatingWriterTest, FailedOpeningIsToldAndTheNextEntryTriesAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "no way here to make openings in the folder fail";
#else
  // The settings, and with them the held folder, are made before the descriptors run out, so the
  // failure belongs to Write and not to the setup.
  auto settings = Settings(100, false);
  RotatingFileWriter writer(settings);
  {
    DescriptorLimit none;
    auto failed = writer.Write("first\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "can't read log file directory: open " + settings.folder->Path() +
                                       ": too many open files");
  }
  ASSERT_TRUE(writer.Write("second\n"));
  ASSERT_TRUE(writer.Flush());
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"service.log"});
  // The entry that failed is dropped, not kept for later: its caller was told, and the file starts
  // with the second one.
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), "second\n");
#endif
}

TEST_F(RotatingWriterTest, EleventhOldFileRemovesTheOldest) {
  RotatingFileWriter writer(Settings(10, true));
  for (int i = 0; i < 12; ++i) {  // 12 entries of a full file each: 11 rotations
    ASSERT_TRUE(writer.Write(std::string(10, static_cast<char>('a' + i))));
    // The clock moves after each entry, so the file of entry i is moved aside at Start + (i + 1) s
    // and no name needs an extra millisecond.
    clock.Advance(1s);
  }
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
  EXPECT_TRUE(writer.LastCleanupStatus()) << writer.LastCleanupStatus().error().text;

  // Eleven files were moved aside and ten stay. The one at Start + 1 s, with the 'a's, is removed,
  // so the oldest left is at Start + 2 s and holds the 'b's.
  std::vector<std::string> expected;
  // The first rotation happened at Start + 1 s (file of 'a'), the last at Start + 11 s.
  for (int i = 2; i <= 11; ++i) expected.push_back(OldLogFileName("service.log", Start + seconds(i)) + ".gz");
  expected.push_back("service.log");
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(Gunzip(dir.path() / expected.front()), std::string(10, 'b'));
}

TEST_F(RotatingWriterTest, CleanupRemovesFilesOlderThan15DaysAndTouchesOnlyItsOwnLog) {
  // Each file contains its own name, so the content found after compression proves which file it
  // came from.
  auto seed = [&](const std::string& log, system_clock::time_point when, const std::string& suffix = "") {
    std::string name = OldLogFileName(log, when) + suffix;
    WriteFile(dir.path() / name, name);
    return name;
  };
  seed("service.log", Start - days(16));
  seed("service.log", Start - days(16) - 1h, ".gz");
  const std::string recent = seed("service.log", Start - days(14));
  // Twelve old files of the other program, some stale: not ours to trim, compress or remove.
  std::vector<std::string> helper_files;
  // The ages run from 20 days down to 19 days 13 hours, and twelve files are more than the ten
  // kept. They break both limits, so a pass that took them for its own would show it.
  for (int i = 0; i < 12; ++i) helper_files.push_back(seed("helper.log", Start - days(20) + hours(i)));
  // Names that only look like ours.
  const std::vector<std::string> strangers = {
      "service-2024-07-01T10-00-00.000.txt", "service-x-2024-07-01T10-00-00.000.log",
      "service-2024-13-01T10-00-00.000.log", "service-2024-07-01T10-00-00.log", "service.log.1", "notes.log"};
  // Each of these misses the pattern in one way: another extension, an extra part in the name, a
  // month 13, no milliseconds, a numbered suffix, or another log's name.
  for (const auto& name : strangers) WriteFile(dir.path() / name, name);

  RotatingFileWriter service(Settings(1000, true, "service.log"));
  ASSERT_TRUE(service.Write("entry\n"));  // the first opening starts a clean-up pass
  ASSERT_TRUE(service.WaitForCleanupIdle(IdleWait));
  EXPECT_TRUE(service.LastCleanupStatus()) << service.LastCleanupStatus().error().text;

  std::vector<std::string> expected = strangers;
  expected.insert(expected.end(), helper_files.begin(), helper_files.end());
  expected.push_back(recent + ".gz");
  expected.push_back("service.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(Gunzip(dir.path() / (recent + ".gz")), recent);

  // Now the other program's pass: its 12 files are all older than 15 days.
  RotatingFileWriter helper(Settings(1000, true, "helper.log"));
  ASSERT_TRUE(helper.Write("entry\n"));
  ASSERT_TRUE(helper.WaitForCleanupIdle(IdleWait));
  // The helper's pass removes its twelve stale files and leaves the service's files as they were.
  // The prefix with '-' matches only dated names, and helper.log itself joins the list on the next
  // line.
  std::erase_if(expected, [&](const std::string& n) { return n.starts_with("helper-"); });
  expected.push_back("helper.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
}

TEST_F(RotatingWriterTest, ConcurrentWritersLoseAndSplitNoEntry) {
  auto settings = Settings(100, false);
  settings.max_backups = 0;  // keep every old file to count the entries in them
  RotatingFileWriter writer(settings);
  constexpr int Threads = 4, PerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&writer, t] {
      // Results are dropped inside the threads; a refused or lost entry shows up later as a
      // missing line. Each line takes 10 bytes, so the 1000 entries spread over about a hundred
      // files while the clock stands still.
      for (int i = 0; i < PerThread; ++i) (void)writer.Write(fmt::format("t{}-{:06}\n", t, i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.Flush());
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));

  std::vector<std::string> lines;
  for (const auto& name : Names(dir.path())) {
    std::istringstream content(ReadFile(dir.path() / name));
    for (std::string line; std::getline(content, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), size_t{Threads * PerThread});
  std::sort(lines.begin(), lines.end());
  // The number is padded to six digits, so sorting by bytes also sorts by number: entry 3 of
  // thread 1 must be at index 1 * 250 + 3 = 253. A split or mixed line would break the match.
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < PerThread; ++i)
      EXPECT_EQ(lines[static_cast<size_t>(t * PerThread + i)], fmt::format("t{}-{:06}", t, i));
}

TEST(OldLogFileNameTest, RecognisesOnlyThisLogsOldFiles) {
  struct Case {
    const char* name;
    bool matches;
    bool compressed;
  };
  // The date must exist and not just have the right shape: February 30 and hour 24 are refused.
  // The ".gz.tmp" name of a copy still being written does not count as an old file either.
  const Case cases[] = {
      {"service-2024-07-24T13-16-12.345.log", true, false},
      {"service-2024-07-24T13-16-12.345.log.gz", true, true},
      {"service-2024-07-24T13-16-12.345.log.gz.tmp", false, false},
      {"helper-2024-07-24T13-16-12.345.log", false, false},
      {"session-2024-07-24T13-16-12.345.log", false, false},
      {"service-2024-07-24T13-16-12.345.txt", false, false},
      {"service-2024-07-24T13-16-12.3456.log", false, false},
      {"service-2024-07-24 13-16-12.345.log", false, false},
      {"service-2024-02-30T13-16-12.345.log", false, false},
      {"service-2024-07-24T24-16-12.345.log", false, false},
      {"service.log", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOldLogFileName("service.log", c.name);
    ASSERT_EQ(parsed.has_value(), c.matches);
    if (!parsed) continue;
    EXPECT_EQ(parsed->compressed, c.compressed);
    // The time read back from the name equals Start to the millisecond, which lets the clean-up
    // judge a file's age from its name alone.
    EXPECT_EQ(parsed->time, Start);
  }
}

TEST_F(RotatingWriterTest, RealLoggerRotatesAtOneMebibyte) {
  Logger logger;
  auto owned = std::make_unique<RotatingFileWriter>(Settings(1'048'576, true));
  // The logger takes ownership below, so this plain pointer is valid only while the logger keeps
  // the writer.
  RotatingFileWriter* writer = owned.get();
  logger.SetWriter(std::move(owned));
  // The logger's clock is frozen so that FormatLine here gives the same bytes as the logger. It is
  // separate from the writer's clock, which stays at Start and fixes the old file's name.
  const auto line_time = system_clock::now();
  logger.SetClock([line_time] { return line_time; });

  const fs::path log = dir.path() / "service.log";
  const fs::path moved_aside = dir.path() / OldLogFileName("service.log", Start);
  int64_t before = 0;  // bytes logged before the entry that rotated
  std::string last_line;
  int lines = 0;
  for (; lines < 100'000; ++lines) {
    std::string msg = fmt::format("Connection state changed to CONNECTED, entry number {}", lines);
    last_line = FormatLine(line_time, Level::Info, Code("-----"), msg);
    logger.Info("-----", msg);
    // The clean-up thread may already have turned the moved file into its compressed form, so
    // either name counts as a rotation. The break comes before the addition, which keeps the
    // rotating entry out of `before`.
    if (fs::exists(moved_aside) || fs::exists(moved_aside.string() + ".gz")) break;
    before += static_cast<int64_t>(last_line.size());
  }
  ASSERT_LT(lines, 100'000) << "no rotation";
  // Together the two checks pin the moment of rotation: what was there still fitted, and one more
  // line would not have.
  EXPECT_LE(before, 1'048'576);
  EXPECT_GT(before + static_cast<int64_t>(last_line.size()), 1'048'576);
  logger.Flush();
  EXPECT_EQ(ReadFile(log), last_line);

  ASSERT_TRUE(writer->WaitForCleanupIdle(IdleWait));
  const std::string old_name = moved_aside.filename().string() + ".gz";
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{old_name, "service.log"}));
  const std::string old = Gunzip(dir.path() / old_name);
  EXPECT_EQ(static_cast<int64_t>(old.size()), before);
  // The loop broke before counting the rotating entry, so `lines` is the number of entries in the
  // old file, numbered from 0 to lines - 1.
  EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), lines);
  EXPECT_TRUE(old.starts_with(FormatLine(line_time, Level::Info, Code("-----"),
                                         "Connection state changed to CONNECTED, entry number 0")));
}

// The block holds 12 bytes. "first\n" and "second\n" have 6 and 7, one too many together, so the
// first goes out alone. The entry of 13 bytes can never fit and is written directly, but only
// after "second\n", which keeps the order.
TEST_F(RotatingWriterTest, HeldEntriesGoOutWhenTheBlockFillsOnFlushAndAtTheEnd) {
  auto settings = Settings(1000, false);
  settings.buffer_size = 12;
  settings.flush_interval = 1h;  // no timer here
  const fs::path log = dir.path() / "service.log";
  const std::string big(13, 'L');
  {
    RotatingFileWriter writer(settings);
    ASSERT_TRUE(writer.Write("first\n"));
    EXPECT_EQ(ReadFile(log), "");
    ASSERT_TRUE(writer.Write("second\n"));  // does not fit beside the first: the first goes out
    EXPECT_EQ(ReadFile(log), "first\n");
    ASSERT_TRUE(writer.Write(big));  // larger than the block: straight through, after what was held
    EXPECT_EQ(ReadFile(log), "first\nsecond\n" + big);
    ASSERT_TRUE(writer.Write("third\n"));
    ASSERT_TRUE(writer.Flush());
    EXPECT_EQ(ReadFile(log), "first\nsecond\n" + big + "third\n");
    ASSERT_TRUE(writer.Write("last\n"));
  }
  // Nothing flushed "last\n" explicitly; the destructor at the end of the block wrote it.
  EXPECT_EQ(ReadFile(log), "first\nsecond\n" + big + "third\nlast\n");
}

TEST_F(RotatingWriterTest, HeldEntriesAreWrittenByTheTimerWithoutAnotherCall) {
  auto settings = Settings(1000, false);
  settings.flush_interval = 20ms;
  // After Write the test only reads the file, so the entry can get there by the timer alone.
  RotatingFileWriter writer(settings);
  const fs::path log = dir.path() / "service.log";
  ASSERT_TRUE(writer.Write("late\n"));
  EXPECT_TRUE(WaitForContent(log, "late\n")) << ReadFile(log);
  ASSERT_TRUE(writer.Write("later\n"));  // the timer runs again for the next entry
  EXPECT_TRUE(WaitForContent(log, "late\nlater\n")) << ReadFile(log);
}

TEST_F(RotatingWriterTest, FailedHeldWriteIsReportedAndItsBytesNoLongerCount) {
#ifdef _WIN32
  GTEST_SKIP() << NoFailingWrites;
#else
  auto settings = Settings(20, false);
  // An hour keeps the timer out of the way, so that the failure below reaches the caller of Flush.
  settings.flush_interval = 1h;
  RotatingFileWriter writer(settings);
  ASSERT_TRUE(writer.Write("0123456789"));
  {
    // The ten bytes were accepted earlier and are still in memory, so it is Flush that meets the
    // full disk. The limit ends with this block, before the next entry.
    FileSizeLimit full(0);
    auto flushed = writer.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().text, "write " + LogPath(settings) + ": file too large");
  }
  // The lost ten bytes are not in the file, so fifteen more fit without a rotation.
  ASSERT_TRUE(writer.Write(std::string(15, 'n')));
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"service.log"});
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), std::string(15, 'n'));
#endif
}

TEST_F(RotatingWriterTest, FailuresOffTheCallersThreadAreReported) {
#ifndef _WIN32
  Notes notes;
  {
    auto settings = Settings(1000, false);
    settings.flush_interval = 10ms;
    settings.report = notes.Fn();
    RotatingFileWriter writer(settings);
    // Declared after the writer and so lifted before the writer's destructor runs.
    FileSizeLimit full(0);
    // Write succeeds because it only holds the entry. The failure comes later on the timer's
    // thread, where no caller is left to take it, so it goes to the report function.
    ASSERT_TRUE(writer.Write("lost\n"));
    EXPECT_EQ(notes.WaitFor(1), std::vector<std::string>{"Failed to write to log, write " + LogPath(settings) +
                                                         ": file too large\n"});
  }
#endif

  // A clean-up pass that cannot compress an old file.
  const std::string old = OldLogFileName("service.log", Start - 1h);
  WriteFile(dir.path() / old, "old entries\n");
  // A folder at the temporary name cannot be opened as a file on either platform, which makes the
  // compression fail without any limit on the process.
  fs::create_directory(dir.path() / (old + ".gz.tmp"));
  Notes cleanup_notes;
  auto settings = Settings(1000, true);
  settings.report = cleanup_notes.Fn();
  RotatingFileWriter writer(settings);
  ASSERT_TRUE(writer.Write("entry\n"));
  ASSERT_TRUE(writer.WaitForCleanupIdle(IdleWait));
  auto cleaned = writer.LastCleanupStatus();
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(cleaned.error().text.starts_with("failed to open compressed log file")) << cleaned.error().text;
  // The note repeats the status text with a prefix and a newline. It comes from another thread,
  // hence the wait.
  EXPECT_EQ(cleanup_notes.WaitFor(1),
            std::vector<std::string>{"Failed to clean up old log files, " + cleaned.error().text + "\n"});
#ifdef _WIN32
  GTEST_SKIP() << "the failed log write not tried: " << NoFailingWrites;
#endif
}

// The logger's side of holding entries back: errors are on disk at once, and a failure of that
// write is told like any lost entry.
TEST_F(RotatingWriterTest, LoggerFlushesAtErrorEntriesAndReportsTheirFailure) {
  auto settings = Settings(1'048'576, false);
  settings.flush_interval = 1h;
  Logger logger;
  logger.SetWriter(std::make_unique<RotatingFileWriter>(settings));
  const fs::path log = dir.path() / "service.log";

  logger.Info("-----", "held");
  logger.Warning("-----", "held too");
  // Info and warning entries alone stay in memory; with the timer an hour away, the error entry
  // below is what brings them to disk, ahead of itself.
  EXPECT_EQ(ReadFile(log), "");
  logger.Error(62005, "at once");
  const std::string content = ReadFile(log);
  EXPECT_NE(content.find("[INFO] -*- ----- -*- held\n"), std::string::npos) << content;
  EXPECT_TRUE(content.ends_with("[ERROR] -*- 62005 -*- at once\n")) << content;
#ifdef _WIN32
  GTEST_SKIP() << "the failed error entry not tried: " << NoFailingWrites;
#else
  std::string note;
  {
    // The log is full; the captured standard error, a smaller file, still takes the note.
    FileSizeLimit full(content.size());
    ::testing::internal::CaptureStderr();
    logger.Error(62005, "lost");
    note = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(note, "Failed to write to log, write " + LogPath(settings) + ": file too large\n");
  // The failed entry left no partial line behind: the file is byte for byte what it was before.
  EXPECT_EQ(ReadFile(log), content);
#endif
}

// Its own suite name: death tests run first, before other tests leave threads behind for fork().
using RotatingWriterDeathTest = RotatingWriterTest;

TEST_F(RotatingWriterDeathTest, FatalEntryIsOnDiskBeforeTheProcessEnds) {
  // Windows runs the statement in a new process that starts this test afresh, with a folder of
  // its own; the log's folder reaches it through the environment it inherits.
  constexpr const char* InheritedFolder = "QUELVAR_TEST_FATAL_LOG_FOLDER";
  // In the usual run the variable is not set and the fixture's folder is used. In a process
  // started afresh it is set and leads back to the parent's folder, where the parent looks for the
  // log.
  const char* inherited = std::getenv(InheritedFolder);
  const fs::path folder = inherited ? fs::path(inherited) : dir.path();
  qc::testing::EnvOverride handed(InheritedFolder, folder.string());
  auto settings = SettingsIn(folder, 1'048'576, false);
  // With an hour on the timer and no destructor run, only the fatal entry itself can have put the
  // held line on disk.
  settings.flush_interval = 1h;
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetWriter(std::make_unique<RotatingFileWriter>(settings));
        logger.Info("-----", "held");
        logger.Fatal(70001, "bye");  // ends the process at once, no destructor runs
      },
      ::testing::ExitedWithCode(1), "");
  // Read by the parent after the child has ended, so it sees only what really reached the file.
  // The held entry must be there too, ahead of the fatal one.
  const std::string content = ReadFile(folder / "service.log");
  EXPECT_NE(content.find("[INFO] -*- ----- -*- held\n"), std::string::npos) << content;
  EXPECT_TRUE(content.ends_with("[FATAL] -*- 70001 -*- bye\n")) << content;
}

}  // namespace
}  // namespace qc::helpers
