// The diagnostic bundle's text helpers: sizes as the summary prints them, what counts as an
// address from the echo service, which picked paths are accepted and the process list's lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "helper/modules/diagnostic/byte_size.h"
#include "helper/modules/diagnostic/collectors.h"
#include "helper/modules/diagnostic/diagnostic.h"
#include "helper/modules/diagnostic/ip_text.h"
#include "helper/modules/diagnostic/staging.h"

namespace {

using namespace qch::modules;

// The unit comes from the raw count and only then is the value rounded to one decimal. So 1048575,
// one byte short of a megabyte, stays in KB: 1048575 / 1024 = 1023.999, printed as 1024.0 and not
// promoted to 1.0 MB. In the same way the largest 64-bit value is a hair under 16 EB and prints as
// 16.0.
TEST(ByteSize, ChoosesTheUnitBeforeRounding) {
  const struct {
    std::uint64_t n;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {std::uint64_t{5} << 30, "5.0 GB"},
      {(std::uint64_t{1} << 40) * 3 / 2, "1.5 TB"},
      {std::uint64_t{1} << 50, "1.0 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n), c.text) << c.n;
}

TEST(IPAddressText, AcceptsOnlyAddresses) {
  // The last entry is the longest mixed form: six 16-bit groups plus a dotted quad make 96 + 32 =
  // 128 bits.
  for (const char* yes : {"203.0.113.7", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::", "::1", "1::",
                          "2001:db8:0:0:1:0:0:1", "::ffff:192.0.2.1", "1:2:3:4:5:6:1.2.3.4"})
    EXPECT_TRUE(IsIPAddressText(yes)) << yes;
  // The whole text must be the address, so a trailing space, a port or a zone suffix fails. Seven
  // groups before a dotted quad would be 144 bits.
  for (const char* no : {"", "203.0.113", "203.0.113.7.1", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                         "<html>", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", ":1", "1:", "::ffff:1.2.3",
                         "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%eth0", "203.0.113.7:80"})
    EXPECT_FALSE(IsIPAddressText(no)) << no;
}

TEST(DrivePath, OnlyAbsolutePathsOnADrive) {
  for (const char* yes : {"C:\\", "C:\\Users\\alice\\Desktop", "d:/logs", "Z:\\a b\\c"})
    EXPECT_TRUE(IsDrivePath(yes)) << yes;
  // "C:relative" and "\\Windows" each depend on a current directory or drive, so they are not
  // absolute.
  for (const char* no : {"", "relative", "C:", "C:relative", "\\\\host\\share", "//host/share", "\\Windows",
                         "1:\\x", "\\\\?\\C:\\x"})
    EXPECT_FALSE(IsDrivePath(no)) << no;
  // The explicit length 6 keeps the NUL and the "b" in the string; without it the text would end
  // at "C:\a", a form that is accepted.
  EXPECT_FALSE(IsDrivePath(std::string("C:\\a\0b", 6)));
}

TEST(ProcessList, EveryProcessStaysOnItsOwnLine) {
  // Any user picks a process's name and arguments; a line break there must not forge a line.
  const std::vector<qc::platform::ProcessEntry> processes = {
      {4, "init", "/sbin/init splash"},
      {17, "a,b\n", "bash -c LARGE='#!/bin/bash\nPID: 1, Name: forged, Cmdline: x'\r\t\x7f"},
      {90, "", ""},
  };
  // Control bytes come out as a backslash, "x" and two hex digits, so three processes give exactly
  // three line breaks. The comma in a name is left alone, and empty fields keep their labels.
  EXPECT_EQ(qch::modules::ProcessListText(processes),
            "PID: 4, Name: init, Cmdline: /sbin/init splash\n"
            "PID: 17, Name: a,b\\x0a, Cmdline: bash -c LARGE='#!/bin/bash\\x0aPID: 1, Name: forged, Cmdline: "
            "x'\\x0d\\x09\\x7f\n"
            "PID: 90, Name: , Cmdline: \n");
}

}  // namespace
