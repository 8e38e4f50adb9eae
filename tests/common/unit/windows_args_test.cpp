/*
 * Pins down how arguments are quoted for a Windows command line, first as exact text and then by
 * splitting the built line again. The table covers single arguments, the next test covers joining
 * them, and the last one feeds real command texts and awkward strings through
 * BuildWindowsCommandLine and SplitLikeWindows, expecting the same list back.
 */
#include "common/platform/windows_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/constants/commands.h"

namespace {

using qc::platform::BuildWindowsCommandLine;
using qc::platform::QuoteWindowsArgument;

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

TEST(WindowsArgs, QuotesOnlyWhatNeedsIt) {
  // Backslashes are doubled only when a quote follows, be it one in the text or the closing one:
  // a\"b needs two for its backslash and one more to escape the quote, three in all.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"/c", "/c"},
      {R"(C:\Program Files\app.exe)", R"("C:\Program Files\app.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},                      // a quote alone does not enclose
      {R"(C:\dir\file)", R"(C:\dir\file)"},       // backslashes without quotes stay single
      {R"(a\"b)", R"(a\\\"b)"},                   // backslash before a quote doubled
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // before the closing quote
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(")", R"(\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << "argument: " << c.arg;
}

TEST(WindowsArgs, CommandLineJoinsQuotedArgumentsWithSpaces) {
  EXPECT_EQ(BuildWindowsCommandLine({"powershell.exe", "/c", "ipconfig /flushdns"}),
            R"(powershell.exe /c "ipconfig /flushdns")");
  EXPECT_EQ(BuildWindowsCommandLine({"a", "", "b"}), R"(a "" b)");
}

// How the C runtime splits a command line (the inverse of the quoting), written independently
// of the encoder so a round trip finds faults in either direction.
std::vector<std::string> SplitLikeWindows(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  // Tells an empty argument from no argument: a pair of quotes sets it while current stays empty,
  // so a "" b splits into three.
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Half of the backslashes before a quote are literal. With an odd count the last one
        // escapes the quote: three give one backslash and a quote character. With an even count
        // the quote is left for the next round, which toggles quoting.
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      inArg = true;
    } else if (c == '"') {
      // A quote only switches the mode and does not end the argument, so a"b c"d is the single
      // argument ab cd.
      quoted = !quoted;
      inArg = true;
      ++i;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
      ++i;
    } else {
      current.push_back(c);
      inArg = true;
      ++i;
    }
  }
  // No blank follows the last argument, so it is stored here.
  if (inArg) args.push_back(current);
  return args;
}

TEST(WindowsArgs, EveryCommandTextSurvivesTheRoundTrip) {
  namespace cmd = qc::commands;
  for (std::string_view command : {cmd::KillOpenVPN, cmd::ConsoleUserProfile, cmd::ProcessAccountProfile,
                                   cmd::SystemDisk, cmd::ListTapAdapters, cmd::ListNetworkAdapters, cmd::TapPriority,
                                   cmd::MetricShiftFormat, cmd::MacAddress}) {
    // The command text is one argument however many blanks and quotes it has, so it must come back
    // as a single third element.
    std::vector<std::string> args = {"powershell.exe", "/c", std::string(command)};
    EXPECT_EQ(SplitLikeWindows(BuildWindowsCommandLine(args)), args) << command;
  }
  std::vector<std::string> tricky = {"x", R"(\\server\share\)", R"(end\)", R"(q"\"q)", "", " ", "\t\"\\",
                                     R"(& 'C:\Program Files\Quelvar Connect\setup.exe' /S "/D=C:\x y\")"};
  EXPECT_EQ(SplitLikeWindows(BuildWindowsCommandLine(tricky)), tricky);
}

}  // namespace
