/*
 * Pins the exact text of log lines and how a Logger delivers them. FormatLine and the Sprint
 * functions are called directly, while most Logger tests put in a Capture writer that appends to
 * the test's own string, and those that compare stamps also replace the clock, so the time of the
 * run does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "common/base/error.h"
#include "common/helpers/log.h"

using namespace qc::helpers;

namespace {

// 24 July 2024 13:16:12 in local time, whatever the machine's zone.
std::chrono::system_clock::time_point LocalMoment() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so July is 6.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 24;
  tm.tm_hour = 13;
  tm.tm_min = 16;
  tm.tm_sec = 12;
  // Lets mktime work out whether summer time applies; a fixed 0 would move the hour in zones that
  // have it in July.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class Capture : public LogWriter {
 public:
  explicit Capture(std::string* out) : out_(out) {}
  qc::Status Write(std::string_view line) override {
    if (fail_) return qc::Fail("disk full");
    *out_ += line;
    return {};
  }
  bool fail_ = false;

 private:
  // Not owned: the string must outlive the Logger that holds this writer, so the tests declare it
  // first.
  std::string* out_;
};

}  // namespace

TEST(LogLine, CodeKindsAndLevels) {
  const std::string stamp = "24/07/2024 13:16:12";
  struct Case {
    Level level;
    Code code;
    std::string expected;
  };
  // NoCode leaves the literal %code% in the line, while an empty code leaves nothing between its
  // two spaces.
  for (const Case& c : std::vector<Case>{
           {Level::Info, "-----", stamp + " -*- [INFO] -*- ----- -*- Helper service is running\n"},
           {Level::Error, 99004, stamp + " -*- [ERROR] -*- 99004 -*- Helper service is running\n"},
           {Level::Warning, true, stamp + " -*- [WARNING] -*- true -*- Helper service is running\n"},
           {Level::Debug, NoCode, stamp + " -*- [DEBUG] -*- %code% -*- Helper service is running\n"},
           {Level::Fatal, "", stamp + " -*- [FATAL] -*-  -*- Helper service is running\n"},
       }) {
    EXPECT_EQ(FormatLine(LocalMoment(), c.level, c.code, "Helper service is running"), c.expected);
  }
}

TEST(LogLine, MessageIsNeverTemplateAndKeepsItsLineBreak) {
  std::string line = FormatLine(LocalMoment(), Level::Error, 99004, "Port %code% %msg% is already in use\n");
  // The line's own break is added after the message's, hence two.
  EXPECT_EQ(line, "24/07/2024 13:16:12 -*- [ERROR] -*- 99004 -*- Port %code% %msg% is already in use\n\n");
}

TEST(LogLine, ListCompositionSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("request error", qc::Error("EOF")), "request errorEOF");
  // A space goes between neighbours when neither is a text. An Error does not count as one, so "a"
  // and 5 are parted, but 5, "x" and 7 are not.
  EXPECT_EQ(Sprint(qc::Error("a"), 5, "x", 7), "a 5x7");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprintln("a", "b", 3), "a b 3");
}

TEST(Logger, WritesThroughWriterAndReportsWriteFailures) {
  std::string out;
  Logger log;
  auto writer = std::make_unique<Capture>(&out);
  // Taken before the move, as the logger owns the writer afterwards; it is valid while the logger
  // keeps that writer.
  Capture* raw = writer.get();
  log.SetWriter(std::move(writer));
  log.SetClock(LocalMoment);
  log.Info("20000", "hello");
  EXPECT_EQ(out, "24/07/2024 13:16:12 -*- [INFO] -*- 20000 -*- hello\n");

  raw->fail_ = true;
  testing::internal::CaptureStderr();
  log.Info("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
  raw->fail_ = false;
  // A single argument is the message, logged without a code, so %code% stays in the line.
  log.Info("next");  // the next entry tries again
  EXPECT_NE(out.find("%code% -*- next\n"), std::string::npos);
}

TEST(Logger, TimeStampFollowsTheClockAcrossSeconds) {
  using namespace std::chrono_literals;
  const auto base = LocalMoment();
  std::chrono::system_clock::time_point now = base;
  std::string out;
  Logger log;
  log.SetWriter(std::make_unique<Capture>(&out));
  // Captured by reference, so assigning now moves the logger's clock.
  log.SetClock([&now] { return now; });
  struct Step {
    std::chrono::system_clock::duration offset;
    std::string stamp;
  };
  // Offsets count from base, not from the step before. One logger sees them all, so a stamp kept
  // too long would show: 999ms stays in second 12, 1000ms reaches 13, and -24h goes backwards.
  for (const Step& step : std::vector<Step>{
           {0ms, "24/07/2024 13:16:12"},
           {999ms, "24/07/2024 13:16:12"},
           {1000ms, "24/07/2024 13:16:13"},
           {-24h, "23/07/2024 13:16:12"},
           {61s + 1ms, "24/07/2024 13:17:13"},
       }) {
    now = base + step.offset;
    out.clear();
    log.Info("x");
    EXPECT_EQ(out, step.stamp + " -*- [INFO] -*- %code% -*- x\n");
  }
}

TEST(Logger, FatalWritesThenExits) {
  std::string out;
  Logger log;
  log.SetWriter(std::make_unique<Capture>(&out));
  int exits = 0;
  // This replacement returns, so the test can go on after Fatal and count the calls.
  log.SetFatalExit([&] { ++exits; });
  log.Fatal(70001, "boom");
  EXPECT_EQ(exits, 1);
  EXPECT_NE(out.find("[FATAL] -*- 70001 -*- boom\n"), std::string::npos);
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithExitCodeOne) {
  // The block runs in a child process, and "FATAL" is matched against its stderr, so a Logger with
  // no writer set must put the line there before exiting.
  EXPECT_EXIT(
      {
        Logger log;
        log.Fatal("bye");
      },
      testing::ExitedWithCode(1), "FATAL");
}
