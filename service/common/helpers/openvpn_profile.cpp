// The reading rules copy OpenVPN's config reader: lines end at line feeds, each line is split by
// its tokenizer, a leading "--" is dropped, a lone "<tag>" opens an inline block that the first
// later line starting with "</tag>" closes, and a <connection> block is read again as a profile.
#include "common/helpers/openvpn_profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/base/text.h"

namespace qc::helpers::openvpn {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kShownBytes = 64;
constexpr std::string_view kConnection = "connection";

struct Line {
  std::string_view text;  // without its line feed
  bool endsWithLineFeed = false;
  std::size_t number = 0;
  std::size_t begin = 0;  // where `text` starts in the profile
};

using Fault = std::unexpected<ProfileFault>;

Fault At(const Line& line, std::string text) { return Fault(ProfileFault{line.number, std::move(text)}); }

// The white space of OpenVPN's reader: isspace() of the C locale.
bool IsSpace(char c) { return qc::text::kSpace.find(c) != std::string_view::npos || c == '\0'; }

bool IsHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

std::expected<void, ProfileFault> CheckLength(const Line& line) {
  if (line.text.size() <= kMaxLineBytes) return {};
  return At(line, fmt::format("line is longer than {} bytes", kMaxLineBytes));
}

// OpenVPN's parse_line: '#' or ';' where a word could start ends the line; double quotes allow
// the escapes \\ \" and backslash-space, single quotes none; outside quotes a backslash may only
// escape a backslash, a double quote or white space. A byte above 0x7F outside quotes is refused:
// OpenVPN hands it to isspace(), whose answer for such bytes differs between C libraries.
std::expected<std::vector<std::string>, std::string> Tokenize(const Line& line) {
  enum class State { Between, Plain, DoubleQuoted, SingleQuoted };
  std::string text(line.text);
  if (line.endsWithLineFeed) text += '\n';

  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  bool escaped = false;
  // One step past the end with '\0', which OpenVPN treats as white space, ends the last word.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char in = i < text.size() ? text[i] : '\0';
    const bool space = IsSpace(in);
    if (!escaped && in == '\\' && state != State::SingleQuoted) {
      escaped = true;
      continue;
    }
    if (IsHighByte(in) && (state == State::Between || state == State::Plain)) {
      return std::unexpected("a non-ASCII byte outside quotes");
    }
    char out = 0;
    bool wordDone = false;
    switch (state) {
      case State::Between:
        if (space) break;
        if (in == '#' || in == ';') return words;
        if (!escaped && in == '"') {
          state = State::DoubleQuoted;
        } else if (!escaped && in == '\'') {
          state = State::SingleQuoted;
        } else {
          out = in;
          state = State::Plain;
        }
        break;
      case State::Plain:
        if (!escaped && space) wordDone = true; else out = in;
        break;
      case State::DoubleQuoted:
        if (!escaped && in == '"') wordDone = true; else out = in;
        break;
      case State::SingleQuoted:
        if (in == '\'') wordDone = true; else out = in;
        break;
    }
    if (wordDone) {
      words.push_back(std::move(word));
      word.clear();
      state = State::Between;
    }
    if (escaped && out != 0 && !(out == '\\' || out == '"' || IsSpace(out))) {
      return std::unexpected("a backslash before a character it cannot escape");
    }
    escaped = false;
    if (out != 0) word += out;
  }
  switch (state) {
    case State::DoubleQuoted: return std::unexpected("a double quote that is not closed");
    case State::SingleQuoted: return std::unexpected("a single quote that is not closed");
    case State::Plain: return std::unexpected("a backslash at the end of the line");
    case State::Between: break;
  }
  return words;
}

// As OpenVPN: a lone word "<name>" opens a block.
std::optional<std::string> BlockTag(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  const std::string& word = words.front();
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return word.substr(1, word.size() - 2);
}

std::optional<std::size_t> FindClosingLine(std::span<const Line> lines, std::string_view tag) {
  const std::string closing = fmt::format("</{}>", tag);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (qc::text::TrimLeft(lines[i].text).starts_with(closing)) return i;
  }
  return std::nullopt;
}

// OpenVPN ignores the rest of a closing line; we want nothing there to ignore.
std::expected<void, ProfileFault> CheckClosingLine(const Line& line, std::string_view tag) {
  if (auto fine = CheckLength(line); !fine) return fine;
  const std::string_view rest = qc::text::TrimLeft(line.text).substr(tag.size() + 3);
  if (!qc::text::TrimLeft(rest).empty()) {
    return At(line, fmt::format("text after the closing tag </{}>", Shown(tag)));
  }
  return {};
}

// Data lines are not split into words, but OpenVPN looks at the start of each piece for the
// closing tag: a long line is fine only when no piece of it can hold a tag, and a line must not
// start with a byte that some C library could count as white space before a tag.
std::expected<void, ProfileFault> CheckDataLines(std::span<const Line> lines) {
  for (const Line& line : lines) {
    if (line.text.size() > kMaxLineBytes && line.text.find('<') != std::string_view::npos) {
      return At(line, fmt::format("a line of an inline block is longer than {} bytes and holds '<'", kMaxLineBytes));
    }
    const std::string_view start = qc::text::TrimLeft(line.text);
    if (!start.empty() && IsHighByte(start.front())) {
      return At(line, "a line of an inline block starts with a non-ASCII byte");
    }
  }
  return {};
}

// What OpenVPN remembers between lines about options it does not know.
class SkipRules {
 public:
  bool Skips(const Directive& directive) const {
    return directive.BehindSetenvOpt() || forwardCompatible_ || ignored_.contains(directive.Name());
  }

  void Learn(const Directive& directive) {
    const auto option = directive.Option();
    if (option[0] == "ignore-unknown-option") ignored_.insert(option.begin() + 1, option.end());
    if (option.size() == 3 && option[0] == "setenv" && option[1] == "FORWARD_COMPATIBLE" && option[2] == "1") {
      forwardCompatible_ = true;
    }
  }

 private:
  std::set<std::string, std::less<>> ignored_;
  bool forwardCompatible_ = false;
};

class Reader {
 public:
  std::expected<std::vector<Directive>, ProfileFault> Read(std::span<const Line> lines) {
    std::vector<Directive> directives;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& line = lines[i];
      if (auto fine = CheckLength(line); !fine) return Fault(fine.error());
      auto words = Tokenize(line);
      if (!words) return At(line, words.error());
      if (words->empty()) continue;
      // OpenVPN drops a leading "--" from the first word when something follows it.
      std::string& first = words->front();
      if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);

      Directive directive;
      directive.line = line.number;
      directive.lineBegin = line.begin;
      directive.lineEnd = line.begin + line.text.size();
      directive.words = std::move(*words);
      if (const std::optional<std::string> tag = BlockTag(directive.words)) {
        const std::span<const Line> rest = lines.subspan(i + 1);
        const std::optional<std::size_t> closing = FindClosingLine(rest, *tag);
        if (!closing) return At(line, fmt::format("<{}> opens an inline block that is not closed", Shown(*tag)));
        const std::span<const Line> content = rest.first(*closing);
        const Line& closingLine = rest[*closing];
        directive.words = {*tag};
        directive.block = InlineBlock{content.empty() ? closingLine.begin : content.front().begin, closingLine.begin,
                                      closingLine.number};
        if (*tag == kConnection) {
          auto inner = Read(content);
          if (!inner) return inner;
          directive.inner = std::move(*inner);
        } else if (auto fine = CheckDataLines(content); !fine) {
          return Fault(fine.error());
        }
        if (auto fine = CheckClosingLine(closingLine, *tag); !fine) return Fault(fine.error());
        i += *closing + 1;
      } else if (directive.words.size() == 2 && directive.words[0] == "setenv" && directive.words[1] == "opt") {
        return At(line, "\"setenv opt\" without an option");
      }
      directive.skippedIfUnknown = skipRules_.Skips(directive);
      skipRules_.Learn(directive);
      directives.push_back(std::move(directive));
    }
    return directives;
  }

 private:
  SkipRules skipRules_;
};

// Lines end at line feeds only (a carriage return is white space to OpenVPN).
std::vector<Line> SplitLines(std::string_view profile) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < profile.size()) {
    const std::size_t feed = profile.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? profile.size() : feed;
    lines.push_back(Line{profile.substr(start, end - start), feed != std::string_view::npos, lines.size() + 1, start});
    start = end + 1;
  }
  return lines;
}

// NUL ends a line early for OpenVPN and Ctrl-Z the whole file for a Windows text-mode read; a
// carriage return alone is white space to OpenVPN but a line break to many editors, which would
// show the reader a different profile than the one OpenVPN runs.
std::expected<void, ProfileFault> CheckBytes(std::string_view profile) {
  for (std::size_t i = 0; i < profile.size(); ++i) {
    std::string_view what;
    if (profile[i] == '\0') {
      what = "a NUL byte";
    } else if (profile[i] == '\x1A') {
      what = "a Ctrl-Z byte";
    } else if (profile[i] == '\r' && (i + 1 == profile.size() || profile[i + 1] != '\n')) {
      what = "a carriage return without a line feed";
    } else {
      continue;
    }
    const auto line = static_cast<std::size_t>(std::ranges::count(profile.substr(0, i), '\n')) + 1;
    return Fault(ProfileFault{line, std::string(what)});
  }
  return {};
}

}  // namespace

std::span<const std::string> Directive::Option() const {
  const std::span<const std::string> all(words);
  if (all.size() > 2 && all[0] == "setenv" && all[1] == "opt") return all.subspan(2);
  return all;
}

std::expected<std::vector<Directive>, ProfileFault> ReadProfile(std::string_view profile) {
  if (profile.size() > kMaxProfileBytes) {
    return Fault(ProfileFault{0, fmt::format("the profile is larger than {} bytes", kMaxProfileBytes)});
  }
  if (auto fine = CheckBytes(profile); !fine) return Fault(fine.error());
  std::vector<Line> lines = SplitLines(profile);
  // OpenVPN skips a UTF-8 byte order mark at the start of the file (and nowhere else); the
  // length limit still counts it.
  if (!lines.empty() && lines.front().text.starts_with(kByteOrderMark)) {
    if (auto fine = CheckLength(lines.front()); !fine) return Fault(fine.error());
    lines.front().text.remove_prefix(kByteOrderMark.size());
    lines.front().begin += kByteOrderMark.size();
  }
  return Reader().Read(lines);
}

std::string Shown(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      shown += '\\';
      shown += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
    } else {
      shown += fmt::format("\\x{:02X}", byte);
    }
  }
  if (text.size() > kShownBytes) shown += "...";
  return shown;
}

}  // namespace qc::helpers::openvpn
