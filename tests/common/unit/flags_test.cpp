#include <gtest/gtest.h>

#include "common/helpers/flags.h"

using qc::helpers::ParseServiceFlag;

namespace {
const std::string kUsage = "Usage of prog:\n  -service string\n    \tControl the system modules.\n";
}

TEST(ServiceFlag, AcceptsTheThreeSpellings) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-service", "install"}, {"-service=install"}, {"--service", "install"}, {"--service=install"}}) {
    auto f = ParseServiceFlag(args, "prog");
    EXPECT_FALSE(f.exit_code.has_value()) << args[0];
    EXPECT_EQ(f.service, "install") << args[0];
  }
}

TEST(ServiceFlag, NoOptionsOrTrailingTextMeansRun) {
  EXPECT_EQ(ParseServiceFlag({}, "prog").service, "");
  auto f = ParseServiceFlag({"extra", "-service", "stop"}, "prog");  // text after the options is ignored
  EXPECT_FALSE(f.exit_code);
  EXPECT_EQ(f.service, "");
  EXPECT_EQ(ParseServiceFlag({"-service", "x", "--", "-bogus"}, "prog").service, "x");
}

TEST(ServiceFlag, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, kUsage},
           {{"-help"}, 0, kUsage},
           {{"--h"}, 0, kUsage},
           {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
           {{"-service"}, 2, "flag needs an argument: -service\n" + kUsage},
           {{"---service", "x"}, 2, "bad flag syntax: ---service\n" + kUsage},
       }) {
    auto f = ParseServiceFlag(c.args, "prog");
    ASSERT_TRUE(f.exit_code.has_value()) << c.args[0];
    EXPECT_EQ(*f.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(f.message, c.message) << c.args[0];
  }
}
