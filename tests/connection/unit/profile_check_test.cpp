// The profile gate must let real client profiles through untouched and stop every directive that
// would make a fully privileged OpenVPN run code, touch files or devices, or hand over its
// control, in every spelling OpenVPN accepts.
#include "service/modules/openvpn/profile_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/modules/openvpn/option_table.h"
#include "support/openvpn_corpus.h"
#ifndef _WIN32
#include "support/shell.h"
#endif

namespace {

using qcs::modules::CheckProfile;

// A falsy result from CheckProfile means the profile is accepted; otherwise it carries the first
// refusal with its directive, harm, line and reason.
TEST(ProfileCheck, EveryProfileOfTheCorpusPasses) {
  const auto corpus = qc::testing::OpenvpnCorpus();
  // The floor of 40 keeps the test from passing on nothing: with an empty corpus the loop below
  // would run zero times and report success.
  ASSERT_GE(corpus.size(), 40u) << "corpus not found in " << qc::testing::OpenvpnCorpusFolder();
  for (const auto& profile : corpus) {
    const auto refusal = CheckProfile(profile.text);
    // The message dereferences the refusal, which is sound because gtest evaluates the streamed
    // part only when the expectation fails, and then a refusal is there.
    EXPECT_FALSE(refusal) << profile.name << ": " << refusal->LogText();
  }
}

// Several lines here are the passing twin of a row in RefusedProfiles. `setenv-safe LD_PRELOAD x`
// passes where plain `setenv` is refused, since OpenVPN puts its own prefix before the name.
// `auth-user-pass` passes without a file argument, and `http-proxy` passes with `auto-nct` where a
// path would be refused. `keysize 256` is refused as retired on its own, but here
// FORWARD_COMPATIBLE is set before it, which makes OpenVPN skip options it does not know.
TEST(ProfileCheck, HarmlessFormsOfListedOptionsPass) {
  // Options that once were refused although they run nothing and read nothing.
  const std::string profile =
      "client\nscript-security 2\nscript-security 1\nsetenv opt block-outside-dns\nsetenv CLIENT_CERT 0\n"
      "setenv UV_PLATFORM win\nsetenv IV_GUI_VER \"Quelvar 4\"\nsetenv-safe LD_PRELOAD x\n"
      "setenv FORWARD_COMPATIBLE 1\nkeysize 256\nsetenv opt ncp-disable\ntxqueuelen 1000\nreplay-window 512 15\n"
      "ping-timer-rem\npasstos\nifconfig-nowarn\ndown-pre\ncomp-noadapt\nauth-retry interact\n"
      "windows-driver wintun\ntopology subnet\nroute-gateway 10.8.0.1\nredirect-private def1\nblock-ipv6\n"
      "disable-dco\nauth-user-pass\nca [inline]\ntls-auth [inline] 1\nhttp-proxy proxy.example 8080 auto-nct\n"
      "socks-proxy proxy.example 1080\ndev tap3\nremote vpn.example.net 443 tcp-server\n"
      "ignore-unknown-option block-outside-dns some-future-option ca\n"
      "<auth-user-pass>\nalice\nsecret\n</auth-user-pass>\n<peer-fingerprint>\nAD:B0\n</peer-fingerprint>\n";
  const auto refusal = CheckProfile(profile);
  // All forms share one profile, so a single refused line fails the test, and the log text tells
  // which line it was.
  EXPECT_FALSE(refusal) << refusal->LogText();
}

struct RefusedCase {
  std::string profile;  // the offending line comes fifth, after four harmless ones
  // The name as the refusal must report it. Leading dashes are dropped (`--up` gives `up`), the
  // case is kept (`UP` stays `UP`), and a `setenv opt` prefix stays in front.
  std::string directive;
  std::string harm;
  std::size_t line = 5;
};

// The body must end with a newline, or `verb 3` would be glued to its last line. That trailing
// line also keeps the offending directive from being the end of the text.
std::string After4(const std::string& body) {
  return "client\ndev tun\nproto udp\nremote vpn.example.net 1194\n" + body + "verb 3\n";
}

// These class texts are compared whole with the refusal's harm, and they also appear in its log
// line and JSON, so a change of wording must be made on both sides.
const std::string kRuns = "runs a program or loads code";
const std::string kFile = "names a file or device";
const std::string kTakesOver = "takes over the process or its control";
// Names match by exact case, so `UP` falls in this class and not in the one for programs. Options
// that OpenVPN has dropped get the retired class instead.
const std::string kUnknown = "not known to OpenVPN 2.6";
const std::string kRetired = "no longer known to OpenVPN 2.6";
// Applies to a block around an option that takes none: `<log>` gets this class, while `log
// [inline]` is still judged as naming a file.
const std::string kNotInline = "cannot be an inline block";

std::vector<RefusedCase> RefusedProfiles() {
  // Backslashes are escaped twice, once for C++ and once for OpenVPN: four in the source are two
  // in the profile and one in the path. Quotes count only at the start of a word, so `"up"` is
  // read as `up`, but in `--"up"` they belong to the name, which makes it unknown and shows them
  // escaped in the directive. Dashes are dropped only from the first word of a line, which is why
  // `setenv opt --up` is unknown too.
  std::vector<RefusedCase> cases = {
      // spellings of one hook
      {"UP /bin/sh\n", "UP", kUnknown},
      {"Up /bin/sh\n", "Up", kUnknown},
      {"--up /bin/sh\n", "up", kRuns},
      {"\"up\" /bin/sh\n", "up", kRuns},
      {"'up' '/bin/sh'\n", "up", kRuns},
      {"\tup\t/bin/sh # comment\n", "up", kRuns},
      {"up \"C:\\\\Program Files\\\\x.exe\"\n", "up", kRuns},
      {"--\"up\" /bin/sh\n", "\\\"up\\\"", kUnknown},
      {"setenv opt up /bin/sh\n", "setenv opt up", kRuns},
      {"setenv opt --up /bin/sh\n", "setenv opt --up", kUnknown},
      {"ignore-unknown-option up\n", "ignore-unknown-option", kRuns},
      {"ignore-unknown-option verb management\n", "ignore-unknown-option", kTakesOver},
      {"setenv opt ignore-unknown-option up\n", "setenv opt ignore-unknown-option", kRuns},
      {"<up>\n#!/bin/sh\n</up>\n", "up", kRuns},
      {"<up> # hook\n#!/bin/sh\n</up>\n", "up", kRuns},
      {"\"<plugin>\"\nx\n</plugin>\n", "plugin", kRuns},
      {"<connection>\nremote b.example.net 1194\nup /bin/sh\n</connection>\n", "up", kRuns, 7},
      {"<connection>\nremote b.example.net 1194\nsetenv opt tls-verify /bin/sh\n</connection>\n",
       "setenv opt tls-verify", kRuns, 7},
      // every option that runs or loads something
      {"down /bin/sh\n", "down", kRuns},
      {"route-up /bin/sh\n", "route-up", kRuns},
      {"route-pre-down /bin/sh\n", "route-pre-down", kRuns},
      {"ipchange /bin/sh\n", "ipchange", kRuns},
      {"tls-verify /bin/sh\n", "tls-verify", kRuns},
      {"auth-user-pass-verify /bin/sh via-env\n", "auth-user-pass-verify", kRuns},
      {"client-connect /bin/sh\n", "client-connect", kRuns},
      {"client-disconnect /bin/sh\n", "client-disconnect", kRuns},
      {"client-crresponse /bin/sh\n", "client-crresponse", kRuns},
      {"learn-address /bin/sh\n", "learn-address", kRuns},
      {"tls-crypt-v2-verify /bin/sh\n", "tls-crypt-v2-verify", kRuns},
      {"plugin C:\\\\Users\\\\Public\\\\evil.dll\n", "plugin", kRuns},
      {"engine dynamic\n", "engine", kRuns},
      {"providers legacy default\n", "providers", kRuns},
      {"providers C:\\\\Users\\\\Public\\\\evil.dll\n", "providers", kRuns},
      {"pkcs11-providers C:\\\\Users\\\\Public\\\\evil.dll\n", "pkcs11-providers", kRuns},
      {"show-pkcs11-ids C:\\\\Users\\\\Public\\\\evil.dll\n", "show-pkcs11-ids", kRuns},
      {"win-sys C:\\\\Users\\\\Public\n", "win-sys", kRuns},
      {"iproute /tmp/ip\n", "iproute", kRuns},
      // variables that reach the programs OpenVPN starts
      {"setenv LD_PRELOAD /tmp/evil.so\n", "setenv", kRuns},
      {"setenv Path C:\\\\Users\\\\Public\n", "setenv", kRuns},
      {"setenv opt setenv __COMPAT_LAYER RunAsInvoker\n", "setenv opt setenv", kRuns},
      {"setenv UV_\n", "setenv", kRuns},
      // files, folders and devices, in every form but the inline block
      {"ca C:\\\\Users\\\\Public\\\\ca.crt\n", "ca", kFile},
      {"cert client.crt\n", "cert", kFile},
      {"key client.key\n", "key", kFile},
      {"tls-auth ta.key 1\n", "tls-auth", kFile},
      {"tls-crypt tc.key\n", "tls-crypt", kFile},
      {"tls-crypt-v2 v2.key\n", "tls-crypt-v2", kFile},
      {"extra-certs chain.pem\n", "extra-certs", kFile},
      {"crl-verify crl.pem dir\n", "crl-verify", kFile},
      {"pkcs12 client.p12\n", "pkcs12", kFile},
      {"dh dh.pem\n", "dh", kFile},
      {"secret static.key 1\n", "secret", kFile},
      {"auth-user-pass C:\\\\Windows\\\\System32\\\\config\\\\SAM\n", "auth-user-pass", kFile},
      {"setenv opt auth-user-pass /etc/shadow\n", "setenv opt auth-user-pass", kFile},
      {"askpass pass.txt\n", "askpass", kFile},
      {"http-proxy proxy.example 8080 /etc/shadow basic\n", "http-proxy", kFile},
      {"http-proxy-user-pass creds.txt\n", "http-proxy-user-pass", kFile},
      {"socks-proxy proxy.example 1080 creds.txt\n", "socks-proxy", kFile},
      {"status C:\\\\Windows\\\\win.ini\n", "status", kFile},
      {"log C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts\n", "log", kFile},
      {"log [inline]\n", "log", kFile},
      {"log-append /etc/profile\n", "log-append", kFile},
      {"writepid /etc/passwd\n", "writepid", kFile},
      {"replay-persist /etc/x\n", "replay-persist", kFile},
      {"tmp-dir C:\\\\Users\\\\Public\n", "tmp-dir", kFile},
      {"cd C:\\\\Users\\\\Public\n", "cd", kFile},
      {"chroot /tmp\n", "chroot", kFile},
      {"config C:\\\\Users\\\\Public\\\\other.ovpn\n", "config", kFile},
      {"dev-node /dev/sda\n", "dev-node", kFile},
      {"dev eth0\n", "dev", kFile},
      {"tls-export-cert C:\\\\Users\\\\Public\n", "tls-export-cert", kFile},
      {"capath C:\\\\Users\\\\Public\n", "capath", kFile},
      {"cryptoapicert \"SUBJ:Machine\"\n", "cryptoapicert", kFile},
      {"port-share 127.0.0.1 443 C:\\\\Users\\\\Public\n", "port-share", kFile},
      {"genkey secret C:\\\\Windows\\\\x.key\n", "genkey", kFile},
      {"<log>\nx\n</log>\n", "log", kNotInline},
      // the process and its control
      {"management 0.0.0.0 7506\n", "management", kTakesOver},
      {"--management-hold\n", "management-hold", kTakesOver},
      {"management-query-passwords\n", "management-query-passwords", kTakesOver},
      {"management-external-key\n", "management-external-key", kTakesOver},
      {"management-client-user nobody\n", "management-client-user", kTakesOver},
      {"pkcs11-id-management\n", "pkcs11-id-management", kTakesOver},
      {"daemon\n", "daemon", kTakesOver},
      {"service ExitEvent 1\n", "service", kTakesOver},
      {"syslog\n", "syslog", kTakesOver},
      {"user nobody\n", "user", kTakesOver},
      {"group nogroup\n", "group", kTakesOver},
      {"allow-nonadmin\n", "allow-nonadmin", kTakesOver},
      {"mktun\n", "mktun", kTakesOver},
      {"setenv opt daemon\n", "setenv opt daemon", kTakesOver},
      // what OpenVPN 2.6 would stop on, or does not know at all
      {"keysize 256\n", "keysize", kRetired},
      {"ncp-disable\n", "ncp-disable", kRetired},
      {"some-future-option 1\n", "some-future-option", kUnknown},
      {"setenv opt some-future-option 1\n", "setenv opt some-future-option", kUnknown},
      {"ignore-unknown-option some-future-option\nsome-future-option 1\n", "some-future-option", kUnknown, 6},
  };
  return cases;
}

TEST(ProfileCheck, HarmfulFormsAreRefusedWithTheirLineAndClass) {
  for (const RefusedCase& c : RefusedProfiles()) {
    // The rows share the same assertions, so the trace is what tells which profile failed.
    SCOPED_TRACE(c.profile);
    const auto refusal = CheckProfile(After4(c.profile));
    // The lines below dereference the refusal, so this must be an ASSERT. It ends the whole test,
    // and rows after one that was wrongly let through are not run.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->directive, c.directive);
    EXPECT_EQ(refusal->harm, c.harm);
    EXPECT_EQ(refusal->line, c.line);
    // Only the presence of a reason is checked for each row; the exact wording is pinned for one
    // directive in the next test.
    EXPECT_FALSE(refusal->reason.empty());
  }
}

TEST(ProfileCheck, RefusalTellsTheUiAndTheLogWhereAndWhy) {
  const auto refusal = CheckProfile(After4("setenv opt up /bin/sh\n"));
  ASSERT_TRUE(refusal);
  // The log line is put together as line number, quoted directive, class and reason.
  EXPECT_EQ(refusal->LogText(),
            "line 5: \"setenv opt up\" runs a program or loads code: runs a script when the tunnel comes up");
  // The harm goes out under the key `class`, and the keys are compared in alphabetical order as
  // part of the dumped string.
  EXPECT_EQ(refusal->ToJson().dump(),
            R"({"class":"runs a program or loads code","directive":"setenv opt up","line":5,)"
            R"("reason":"runs a script when the tunnel comes up"})");

  // A line that cannot be split into words has no directive to name, so the log text holds only
  // the line and the cause; the class is still set and is checked separately.
  const auto unreadable = CheckProfile(After4("remote \"b.example.net\n"));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->LogText(), "line 5: a double quote that is not closed");
  EXPECT_EQ(unreadable->harm, "cannot be read");

  // Names from the profile reach the log printable and short.
  const auto shown = CheckProfile(After4("\x1B[2Jup /bin/sh\n"));
  ASSERT_TRUE(shown);
  // The escape byte must come out as the four visible characters `\x1B`. Written raw, `ESC[2J`
  // would clear the terminal of whoever reads the log.
  EXPECT_EQ(shown->directive, "\\x1B[2Jup");
}

// Every option the machine's OpenVPN lists in its help has a class: an option missing from the
// table would be refused as unknown, never let through, but should be judged on its own.
TEST(ProfileCheck, TableCoversTheOptionsOfTheInstalledOpenvpn) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build ships its own OpenVPN";
#else
  const std::string text = qc::testing::RunShell("openvpn --help 2>&1").output;
  // Without an installed OpenVPN the output is only the shell's error, which lacks `--remote`, so
  // the test is skipped and not failed.
  if (text.find("--remote") == std::string::npos) GTEST_SKIP() << "no openvpn here";
  std::size_t listed = 0;
  // Only options at the start of a help line count. The match is three characters long, so the
  // name starts at `at + 3`: for "\n--remote host" the name ends at the space and gives `remote`.
  for (std::size_t at = text.find("\n--"); at != std::string::npos; at = text.find("\n--", at + 1)) {
    const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 3);
    const std::string name = text.substr(at + 3, end - at - 3);
    if (name.empty() || name.back() == '-') continue;  // "--reneg-{bytes,pkts,sec}" and the like
    ++listed;
    EXPECT_NE(qcs::modules::FindOption(name), nullptr) << name;
  }
  // Guards the scan itself: if the help's layout changed and few names were found, the loop would
  // otherwise pass after checking almost nothing.
  EXPECT_GT(listed, 200u);
#endif
}

TEST(ProfileCheck, TableNamesEachOptionOnce) {
  // The views copy no text, so the names in the table must outlive the loop that collects them.
  std::vector<std::string_view> names;
  for (const auto& rule : qcs::modules::AllOptions()) names.push_back(rule.name);
  // adjacent_find compares neighbours only, so without the sort a name listed twice in distant
  // places would go unnoticed.
  std::ranges::sort(names);
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
}

}  // namespace
