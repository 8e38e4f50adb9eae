#pragma once
// The OpenVPN profile in a diagnostic bundle, without its secrets: the inline blocks that hold a
// private key or a shared secret keep their tags, and their contents become one line
// "[redacted]". The rest of the profile (remotes, ciphers, certificates) is what support needs.
#include <string>
#include <string_view>

namespace qch::helpers {

inline constexpr std::string_view RedactedProfileName = "connect.ovpn";

// Streams: give it the file's bytes in any pieces, then Finish().
class ProfileRedactor {
 public:
  // The redacted form of `bytes` that can be written now.
  std::string Feed(std::string_view bytes);
  // What is left of a last line without a line feed.
  std::string Finish();

 private:
  void EndLine(std::string& out, bool newline);

  std::string line_;       // the current line, up to MaxTagLine bytes
  bool long_line_ = false;  // longer than that: no tag, written (or dropped) as it comes
  std::string open_tag_;    // inside a secret block: the tag that ends it ("</key>")
};

}  // namespace qch::helpers
