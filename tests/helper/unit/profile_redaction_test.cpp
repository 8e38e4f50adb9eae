// No secret of a profile may reach a diagnostic bundle, in any spelling OpenVPN accepts, and what
// support needs (servers, options, certificates) stays as it was.
#include "helper/modules/diagnostic/profile_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/openvpn_corpus.h"

namespace {

using qch::modules::RedactProfile;

TEST(ProfileRedaction, NoSecretOfTheCorpusReachesTheBundle) {
  const auto corpus = qc::testing::OpenvpnCorpus();
  ASSERT_GE(corpus.size(), 40u) << "corpus not found in " << qc::testing::OpenvpnCorpusFolder();
  std::size_t withSecrets = 0;
  for (const auto& [name, profile] : corpus) {
    SCOPED_TRACE(name);
    auto redacted = RedactProfile(profile);
    ASSERT_TRUE(redacted) << redacted.error().text;
    const std::vector<std::string> secrets = qc::testing::LooseSecretLines(profile);
    withSecrets += secrets.empty() ? 0 : 1;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(redacted->find(secret), std::string::npos) << "leaked: " << secret;
    }
    // Everything else is kept as it was.
    const std::vector<std::string> kept = qc::testing::TrimmedLines(*redacted);
    const std::vector<std::string> blocks = qc::testing::LooseSecretLines(profile, true);
    for (const std::string& line : qc::testing::TrimmedLines(profile)) {
      if (std::ranges::find(blocks, line) != blocks.end()) continue;
      // A custom proxy header keeps its name; its value may be credentials.
      std::string expected = line;
      if (line.starts_with("http-proxy-option CUSTOM-HEADER ")) {
        expected = line.substr(0, line.find(' ', 33)) + " [redacted]";
      }
      EXPECT_NE(std::ranges::find(kept, expected), kept.end()) << "lost: " << line;
    }
  }
  EXPECT_GT(withSecrets, 30u);
}

TEST(ProfileRedaction, EverySpellingOfASecretIsRedacted) {
  struct Case {
    std::string profile;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"client\n<ca>\nCA\n</ca>\n<key>\nK1\nK2\n</key>\nverb 3", "client\n<ca>\nCA\n</ca>\n<key>\n[redacted]\n</key>\nverb 3"},
      {"<key> # private key\nK\n</key>\n", "<key> # private key\n[redacted]\n</key>\n"},
      {"<key> ;x\nK\n</key>\n", "<key> ;x\n[redacted]\n</key>\n"},
      {"\"<key>\"\nK\n</key>\n", "\"<key>\"\n[redacted]\n</key>\n"},
      {"'<tls-auth>'\nK\n</tls-auth>\n", "'<tls-auth>'\n[redacted]\n</tls-auth>\n"},
      {"--<tls-crypt>\nK\n</tls-crypt>\n", "--<tls-crypt>\n[redacted]\n</tls-crypt>\n"},
      {"  <secret>  \r\nK\r\n  </secret>\r\n", "  <secret>  \r\n[redacted]\n  </secret>\r\n"},
      {"<tls-crypt-v2>\nK\n</tls-crypt-v2>\n<pkcs12>\nP\n</pkcs12>\n",
       "<tls-crypt-v2>\n[redacted]\n</tls-crypt-v2>\n<pkcs12>\n[redacted]\n</pkcs12>\n"},
      {"<auth-user-pass>\nalice\npw\n</auth-user-pass>\n<http-proxy-user-pass>\nbob\npw2\n</http-proxy-user-pass>\n",
       "<auth-user-pass>\n[redacted]\n</auth-user-pass>\n<http-proxy-user-pass>\n[redacted]\n</http-proxy-user-pass>\n"},
      {"<connection>\nremote a\n<tls-auth>\nK\n</tls-auth>\n</connection>\n",
       "<connection>\nremote a\n<tls-auth>\n[redacted]\n</tls-auth>\n</connection>\n"},
      {"auth-token SESSION\r\nsetenv opt auth-token-user dXNlcg==\nhttp-proxy-option CUSTOM-HEADER Proxy-Authorization "
       "\"Basic YWxpY2U6cHc=\"\nhttp-proxy-option AGENT x\n",
       "auth-token [redacted]\r\nsetenv opt auth-token-user [redacted]\nhttp-proxy-option CUSTOM-HEADER "
       "Proxy-Authorization [redacted]\nhttp-proxy-option AGENT x\n"},
      // The words kept of a secret line read back as the same words.
      {"http-proxy-option CUSTOM-HEADER a\\\\b\\\"c SECRET\nhttp-proxy-option CUSTOM-HEADER \"X Y\" S\n"
       "http-proxy-option CUSTOM-HEADER '#h' S\nhttp-proxy-option CUSTOM-HEADER \"\" S\n",
       "http-proxy-option CUSTOM-HEADER \"a\\\\b\\\"c\" [redacted]\nhttp-proxy-option CUSTOM-HEADER \"X Y\" [redacted]\n"
       "http-proxy-option CUSTOM-HEADER \"#h\" [redacted]\nhttp-proxy-option CUSTOM-HEADER \"\" [redacted]\n"},
      // Escaped, the kept word would make the line too long to read: the option alone stays.
      {"http-proxy-option CUSTOM-HEADER '" + std::string(200, '"') + "' S\n", "http-proxy-option [redacted]\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto redacted = RedactProfile(c.profile);
    ASSERT_TRUE(redacted) << redacted.error().text;
    EXPECT_EQ(*redacted, c.redacted);
  }
}

// A profile OpenVPN's rules cannot be applied to could hide a key anywhere: none of it is copied.
TEST(ProfileRedaction, UnreadableProfilesAreRefused) {
  for (const std::string profile : {"<key>\nPRIVATE\n", "remote \"a\n<key>\nK\n</key>\n", "<ca>\nA\r</ca>\n<key>\nK\n</key>\n"}) {
    SCOPED_TRACE(profile);
    EXPECT_FALSE(RedactProfile(profile));
  }
}

}  // namespace
