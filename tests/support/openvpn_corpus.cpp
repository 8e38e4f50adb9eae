/*
 * Reads the .ovpn profiles of the source tree in a fixed order and picks the secret lines out of a
 * profile's text. The secret scan is a small state machine over TrimmedLines: outside a block it
 * looks for an opening tag, inside one it collects lines until the closing tag.
 */
#include "support/openvpn_corpus.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/base/text.h"
#include "common/platform/files.h"

namespace qc::testing {

namespace fs = std::filesystem;

fs::path OpenvpnCorpusFolder() {
#ifdef _WIN32
  const fs::path source = "Z:" QUELVAR_SOURCE_DIR;  // Wine's drive for the Linux root
#else
  const fs::path source = QUELVAR_SOURCE_DIR;
#endif
  return source / "tests" / "openvpn_profiles";
}

std::vector<CorpusProfile> OpenvpnCorpus() {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that cannot be opened gives an empty range here, so the corpus is then empty.
  for (const auto& entry : fs::directory_iterator(OpenvpnCorpusFolder(), error)) {
    if (entry.path().extension() == ".ovpn") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order the same from run to run.
  std::ranges::sort(files);
  std::vector<CorpusProfile> profiles;
  for (const fs::path& file : files) {
    profiles.push_back({file.filename().string(), qc::platform::ReadFile(file.string()).value_or("")});
  }
  return profiles;
}

std::vector<std::string> TrimmedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(qc::text::Trim(std::string_view(text).substr(start, end - start)));
    // Steps over the line feed: "a\n\nb\n" gives "a", "" and "b", with no empty line for the final
    // feed.
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LooseSecretLines(const std::string& profile, bool withArmour) {
  constexpr std::array<std::string_view, 9> kTags = {"key",    "tls-auth",       "tls-crypt",
                                                     "tls-crypt-v2", "secret",   "pkcs12",
                                                     "auth-user-pass", "http-proxy-user-pass", "auth-gen-token-secret"};
  std::vector<std::string> secrets;
  std::string closing;
  for (const std::string& line : TrimmedLines(profile)) {
    // Opening tags are not looked for inside a block, and an unclosed block runs to the end of the
    // text.
    if (!closing.empty()) {
      if (line.starts_with(closing)) {
        closing.clear();
      } else if (!line.empty() && (withArmour || !(line.starts_with("-----") || line.starts_with("#")))) {
        secrets.push_back(line);
      }
      continue;
    }
    for (std::string_view tag : kTags) {
      // The brackets belong to the search, so "<tls-crypt-v2>" does not match the shorter
      // tls-crypt.
      if (line.find("<" + std::string(tag) + ">") != std::string::npos) closing = "</" + std::string(tag) + ">";
    }
  }
  return secrets;
}

}  // namespace qc::testing
