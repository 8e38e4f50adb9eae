/*
 * Filters a profile as a stream, replacing the contents of secret blocks with "[redacted]" and
 * keeping their tag lines. Input may be cut anywhere, as line_, long_line_ and open_tag_ carry the
 * state between calls to Feed; Finish must follow the last one to release an unterminated line.
 */
#include "helper/helpers/profile_redaction.h"

#include <array>

#include "common/base/text.h"

namespace qch::helpers {

namespace {

constexpr std::array<std::string_view, 6> SecretBlocks = {"key", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret",
                                                           "pkcs12"};
// A tag line is short; longer lines stream through without being held.
constexpr std::size_t MaxTagLine = 256;

// "key" for a line "<key>" (blanks around allowed); empty for any other line.
std::string_view OpeningSecretBlock(std::string_view line) {
  line = qc::text::Trim(line);
  if (line.size() < 3 || line.front() != '<' || line.back() != '>') return {};
  const std::string_view name = line.substr(1, line.size() - 2);
  // Returns the table's own text, not a view into `line`.
  for (std::string_view secret : SecretBlocks)
    if (name == secret) return secret;
  return {};
}

}  // namespace

std::string ProfileRedactor::Feed(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') {
      EndLine(out, true);
      continue;
    }
    if (long_line_) {
      if (open_tag_.empty()) out += c;
      continue;
    }
    line_ += c;
    // The 257th character proves the line is no tag, so what was held goes out at once, or is
    // dropped inside a block.
    if (line_.size() > MaxTagLine) {
      long_line_ = true;
      if (open_tag_.empty()) out += line_;
      line_.clear();
    }
  }
  return out;
}

std::string ProfileRedactor::Finish() {
  std::string out;
  // line_ is empty during a long line, so long_line_ needs its own test.
  if (!line_.empty() || long_line_) EndLine(out, false);
  // A block never closed still hides what it held.
  if (!open_tag_.empty()) {
    out += "[redacted]\n";
    open_tag_.clear();
  }
  return out;
}

void ProfileRedactor::EndLine(std::string& out, bool newline) {
  const std::string_view ending = newline ? "\n" : "";
  if (long_line_) {
    // The text itself already went out in Feed; only the line's end is due.
    if (open_tag_.empty()) out += ending;
  } else if (!open_tag_.empty()) {
    // Other lines of the block vanish here: "<key>", "abc", "</key>" becomes "<key>",
    // "[redacted]", "</key>".
    if (qc::text::Trim(line_) == open_tag_) {
      out += "[redacted]\n" + line_;
      out += ending;
      open_tag_.clear();
    }
  } else {
    out += line_;
    out += ending;
    if (std::string_view name = OpeningSecretBlock(line_); !name.empty()) open_tag_ = "</" + std::string(name) + ">";
  }
  line_.clear();
  long_line_ = false;
}

}  // namespace qch::helpers
