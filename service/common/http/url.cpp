/*
 * Takes request targets apart and converts paths between escaped and plain form. ParseTarget cuts
 * at the first '?' before it decodes, so an escaped %3F stays part of the path, while the query is
 * passed on raw. EscapePath goes the other way byte by byte; no state is shared.
 */
#include "common/http/url.h"

#include <fmt/format.h>

namespace qc::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" i is 0 and 0 + 2 >= 2, so it is refused
    // before either digit is read.
    if (i + 2 >= text.size()) {
      return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    }
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Result<SplitTarget> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  // Absolute form: drop scheme and authority, keep the path.
  if (size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  SplitTarget split;
  std::string_view raw_path = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    split.query = std::string(rest.substr(q + 1));
  }
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return Fail(decoded.error());
  split.path = decoded->empty() ? std::string(1, '/') : std::move(*decoded);
  return split;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Unsigned, so a byte above 0x7F prints as two hex digits: 0xC3 gives "%C3".
  for (unsigned char c : path) {
    if (KeptInPath(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace qc::http
