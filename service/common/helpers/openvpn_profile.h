#pragma once
// ReadProfile: an OpenVPN config file read the way OpenVPN itself reads it, so that whoever looks
// at the result (the check in front of the privileged OpenVPN, the redaction of the diagnostic
// bundle) sees the very directives and inline blocks OpenVPN will act on. Wherever the two could
// disagree (long lines, bytes some C library may count as white space, a lone carriage return)
// the text is not read at all.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::helpers::openvpn {

// OpenVPN reads lines in pieces of at most 255 bytes and takes each piece as a line of its own; a
// longer line could hide a directive or a closing tag where we see none.
inline constexpr std::size_t kMaxLineBytes = 254;
// As much as a request may carry.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{8} << 20;

// The text of an inline block <tag> ... </tag>: its bytes [begin, end) in the profile, from the
// line after the opening tag to the start of the closing line.
struct InlineBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t closingLine = 0;
};

struct Directive {
  std::size_t line = 0;            // 1-based, the opening tag's line for a block
  std::size_t lineBegin = 0;       // the line's bytes [lineBegin, lineEnd), without its line feed
  std::size_t lineEnd = 0;
  std::vector<std::string> words;  // as OpenVPN splits them, a leading "--" dropped; a block: {tag}
  std::optional<InlineBlock> block;
  std::vector<Directive> inner;    // the directives of a <connection> block

  // The option the line sets: for "setenv opt X ..." the words from X on, as OpenVPN unwraps it.
  std::span<const std::string> Option() const;
  const std::string& Name() const { return Option().front(); }
  std::span<const std::string> Arguments() const { return Option().subspan(1); }
  bool BehindSetenvOpt() const { return Option().size() != words.size(); }
  // OpenVPN only warns about, and skips, this line if it does not know its option: it stands
  // behind "setenv opt", an earlier "ignore-unknown-option" named it, or an earlier
  // "setenv FORWARD_COMPATIBLE 1" asked for that everywhere.
  bool skippedIfUnknown = false;
};

struct ProfileFault {
  std::size_t line = 0;
  std::string text;  // what cannot be read there
};

// Every directive of `profile` in order, or the first place that cannot be read.
std::expected<std::vector<Directive>, ProfileFault> ReadProfile(std::string_view profile);

// Names and arguments come from whoever wrote the profile: printable and short for a log line.
std::string Shown(std::string_view text);

}  // namespace qc::helpers::openvpn
