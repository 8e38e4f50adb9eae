/*
 * Checks address text by scanning it, without a system parser. A colon anywhere selects the IPv6
 * check, which counts groups and passes a dotted tail to the IPv4 check; other text must be plain
 * IPv4.
 */
#include "helper/modules/diagnostic/ip_text.h"

#include <cctype>
#include <vector>

namespace qch::modules {

namespace {

// Consumes one part and its dot per round: "1.2.3" fails for want of a dot after the 3,
// "1.2.3.4.5" because text is left after the fourth part.
bool IsIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      value = value * 10 + (text[digits] - '0');
      // Stopping at the fourth digit also keeps value far from overflowing.
      if (++digits > 3) return false;
    }
    // No leading zeros: "010" reads as octal to some parsers.
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
    if (++parts == 4) return text.empty();
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

// Groups of 1 to 4 hex digits between colons; empty when the text is empty.
bool HexGroups(std::string_view text, int& groups) {
  groups = 0;
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(':', start);
    std::string_view group = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++groups;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool IsIPv6(std::string_view text) {
  int tail = 0;  // groups taken by a trailing IPv4 address
  if (std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon > dot || !IsIPv4(text.substr(colon + 1))) return false;
    text = text.substr(0, colon + 1);
    // "::1.2.3.4" keeps its "::"; "a:b:...:1.2.3.4" loses its last colon.
    if (!text.ends_with("::")) text.remove_suffix(1);
    // The IPv4 tail fills 32 bits, as much as two groups.
    tail = 2;
  }
  std::size_t gap = text.find("::");
  int before = 0;
  int after = 0;
  if (gap == std::string_view::npos) return HexGroups(text, before) && before + tail == 8;
  // Searching from gap + 1 also catches ":::", where the second pair overlaps the first.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  return HexGroups(text.substr(0, gap), before) && HexGroups(text.substr(gap + 2), after) && before + after + tail < 8;
}

}  // namespace

bool IsIPAddressText(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return IsIPv6(text);
  return IsIPv4(text);
}

}  // namespace qch::modules
