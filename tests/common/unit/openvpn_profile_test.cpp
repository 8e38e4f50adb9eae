// The profile reader must see exactly what OpenVPN sees: the same words, the same inline blocks
// (whatever spelling opens them) and the same options skipped when unknown; and it must refuse
// the texts that OpenVPN and an editor could read differently.
#include "common/helpers/openvpn_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qc::helpers::openvpn::Directive;
using qc::helpers::openvpn::ReadProfile;

// "line:word word" per directive; a block adds "{content}" and its inner directives in "[...]";
// a directive OpenVPN skips when unknown is marked "?".
std::string Describe(std::string_view profile, const std::vector<Directive>& directives) {
  // Nested calls build their own string, so an inner list starts without " | " and its separators
  // stay inside the brackets.
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += " | ";
    out += std::to_string(d.line) + ":";
    // Quotes and escapes are already resolved in the words, and one blank joins them, so `'a b'`
    // prints as a b, just as two words would. Where the split matters, SetenvOptUnwrapsOnce counts
    // the arguments.
    for (std::size_t i = 0; i < d.words.size(); ++i) out += (i ? " " : "") + d.words[i];
    if (d.skippedIfUnknown) out += "?";
    // Asks whether there is a block, not whether it has content: `<dh>` closed at once has begin
    // equal to end and must still print as "{}".
    if (d.block) {
      out += "{" + std::string(profile.substr(d.block->begin, d.block->end - d.block->begin)) + "}";
      // The whole profile is passed down again, not the block's content, because the offsets and
      // line numbers of inner directives also count from the start of the profile.
      if (!d.inner.empty()) out += "[" + Describe(profile, d.inner) + "]";
    }
  }
  return out;
}

// One profile that must be accepted, with the exact text Describe gives for it.
struct ReadCase {
  const char* what;
  std::string profile;
  std::string seen;
};

TEST(OpenvpnProfileReader, SeesWhatOpenvpnSees) {
  const std::vector<ReadCase> cases = {
      {"comments, quotes, escapes, dashes, tabs",
       "# c\n; c\n  # c\n--client\n\tdev\ttun # tail\nremote 'a b' \"c\\\"d\" e\\ f ;tail\n"
       "setenv X \"\\\\\"\n--\n",
       "4:client | 5:dev tun | 6:remote a b c\"d e f | 7:setenv X \\ | 8:--"},
      {"byte order mark and CRLF", "\xEF\xBB\xBF" "client\r\nverb 3\r\n", "1:client | 2:verb 3"},
      {"a last line without a line feed", "client\nverb 3", "1:client | 2:verb 3"},
      // Each of these opens a key block for OpenVPN.
      {"block openers", "<key> # private\nA\n</key>\n\"<key>\"\nB\n</key>\n<key> ;x\nC\n</key>\n--<key>\nD\n</key>\n",
       "1:key{A\n} | 4:key{B\n} | 7:key{C\n} | 10:key{D\n}"},
      {"closing tags after blanks, with CRLF, and an empty block", "<ca>\r\nA\r\n   </ca>  \r\n<dh>\n</dh>\n",
       "1:ca{A\r\n} | 4:dh{}"},
      // A static key's '#' lines are data, not comments.
      {"block content is not read", "<tls-auth>\n# 2048 bit\n\"unclosed\nup /bin/sh\n</tls-auth>\n",
       "1:tls-auth{# 2048 bit\n\"unclosed\nup /bin/sh\n}"},
      {"connection blocks are read again",
       "<connection>\nremote a 1\n<tls-auth>\nK\n</tls-auth>\n</connection>\n",
       "1:connection{remote a 1\n<tls-auth>\nK\n</tls-auth>\n}[2:remote a 1 | 3:tls-auth{K\n}]"},
      {"words are not block openers", "<key> x\nverb 3\n", "1:<key> x | 2:verb 3"},
      {"setenv opt and the options OpenVPN skips when unknown",
       "keysize 1\nsetenv opt keysize 2\nsetenv opt\\ x y\nignore-unknown-option keysize no-iv\nkeysize 3\n"
       "no-iv\nverb 3\nsetenv opt ignore-unknown-option verb\nverb 4\nsetenv FORWARD_COMPATIBLE 1\ncomp-lzo\n",
       "1:keysize 1 | 2:setenv opt keysize 2? | 3:setenv opt x y | 4:ignore-unknown-option keysize no-iv | "
       "5:keysize 3? | 6:no-iv? | 7:verb 3 | 8:setenv opt ignore-unknown-option verb? | 9:verb 4? | "
       "10:setenv FORWARD_COMPATIBLE 1 | 11:comp-lzo?"},
      {"empty", "", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto directives = ReadProfile(c.profile);
    // A refusal ends the whole test here, so later cases do not run; a mere mismatch below lets
    // them go on. The trace names the case in both.
    ASSERT_TRUE(directives) << directives.error().text;
    EXPECT_EQ(Describe(c.profile, *directives), c.seen);
  }
}

TEST(OpenvpnProfileReader, SetenvOptUnwrapsOnce) {
  auto directives = ReadProfile("setenv opt up /bin/sh\nsetenv opt setenv opt up x\nremote a\n");
  ASSERT_TRUE(directives);
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"up", 1}, {"setenv", 3}, {"remote", 1}};
  // Must stop the test on a mismatch, since the loop and the checks after it index the directives.
  ASSERT_EQ(directives->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*directives)[i].Name(), expected[i].first);
    EXPECT_EQ((*directives)[i].Arguments().size(), expected[i].second);
  }
  EXPECT_TRUE((*directives)[0].BehindSetenvOpt());
  EXPECT_FALSE((*directives)[2].BehindSetenvOpt());
}

// One profile that must be refused, with the place and the exact message of the fault.
struct FaultCase {
  const char* what;
  std::string profile;
  // Counted from 1 over the whole profile, also for a fault inside a connection block; 0 when the
  // fault belongs to no single line, as with the size limit.
  std::size_t line;
  std::string text;
};

// Four plain lines first, so the fault is on line 5.
std::string After4(const std::string& body) { return "client\ndev tun\nproto udp\nremote vpn.example.net\n" + body; }

TEST(OpenvpnProfileReader, RefusesWhatCouldBeReadTwoWays) {
  // An unclosed block is reported at its opening tag, while a bad line inside a block is reported
  // at that line. So with After4 a `<ca>` never closed gives 5, but a non-ASCII byte two lines
  // below the tag gives 7. The NUL case passes its length, 18, because a string built from the
  // bare literal would end at "verb 3". The size case is one byte over the limit.
  const std::vector<FaultCase> cases = {
      {"a long line OpenVPN would cut in two", After4("#" + std::string(255, '#') + "up /bin/sh\n"), 5,
       "line is longer than 254 bytes"},
      {"a long block line that could hide a closing tag",
       After4("<ca>\n" + std::string(255, 'A') + "</ca>\nup /bin/sh\n</ca>\n"), 6,
       "a line of an inline block is longer than 254 bytes and holds '<'"},
      {"NUL", After4(std::string("verb 3\0up /bin/sh\n", 18)), 5, "a NUL byte"},
      {"Ctrl-Z", After4("verb 3\x1A\n"), 5, "a Ctrl-Z byte"},
      {"a lone carriage return", After4("verb 3\rup /bin/sh\n"), 5, "a carriage return without a line feed"},
      // A non-breaking space some C library might count as white space would split the words.
      {"non-ASCII outside quotes", After4("socks-proxy proxy.example\xA0" "1080\xA0/etc/shadow\n"), 5,
       "a non-ASCII byte outside quotes"},
      {"non-ASCII before a closing tag", After4("<ca>\nMIIB\n\xA0</ca>\nup /bin/sh\n</ca>\n"), 7,
       "a line of an inline block starts with a non-ASCII byte"},
      {"unclosed double quote", After4("remote \"b.example.net 1194\n"), 5, "a double quote that is not closed"},
      {"unclosed single quote", After4("remote 'b.example.net\n"), 5, "a single quote that is not closed"},
      {"escaped letter", After4("u\\p /bin/sh\n"), 5, "a backslash before a character it cannot escape"},
      {"trailing backslash", "client\nremote b.example.net\\", 2, "a backslash at the end of the line"},
      {"unclosed block", After4("<ca>\n-----BEGIN CERTIFICATE-----\n"), 5, "<ca> opens an inline block that is not closed"},
      {"text after a closing tag", After4("<ca>\nMIIB\n</ca> up /bin/sh\n"), 7, "text after the closing tag </ca>"},
      {"a connection closed inside its key block",
       After4("<connection>\nremote b\n<tls-auth>\n</connection>\n</tls-auth>\n</connection>\n"), 7,
       "<tls-auth> opens an inline block that is not closed"},
      {"a stray closing tag", After4("</connection>\n"), 5, "</connection> opens an inline block that is not closed"},
      {"setenv opt without an option", After4("setenv opt\n"), 5, "\"setenv opt\" without an option"},
      {"too large", std::string(qc::helpers::openvpn::kMaxProfileBytes + 1, '\n'), 0,
       "the profile is larger than 8388608 bytes"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto directives = ReadProfile(c.profile);
    // The error may be read only once the result is known to be a failure, so an accepted profile
    // ends the test here.
    ASSERT_FALSE(directives);
    EXPECT_EQ(directives.error().line, c.line);
    EXPECT_EQ(directives.error().text, c.text);
  }
}

}  // namespace
