/*
 * Byte-wise text helpers that depend on no locale: comparing, trimming, filling placeholders,
 * escaping for logs and messages, and Base64. The trimming functions return views into the
 * caller's text, which must outlive them; the others that produce text build new strings.
 */
#include "common/base/text.h"

namespace qc::text {
namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index into b within bounds.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  // Text made up only of set characters needs its own case, since substr would throw on npos.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view Trim(std::string_view text, std::string_view set) {
  text = TrimLeft(text, set);
  return text.substr(0, text.find_last_not_of(set) + 1);  // npos + 1 == 0 only for empty text
}

std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Inserted values are not scanned again, so a "{}" inside a value stays literal. Values beyond
    // the last placeholder are dropped.
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a signed char would make UTF-8 bytes negative and the test below would
  // escape them as controls.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\x";
          out += hex[ch >> 4];
          out += hex[ch & 0xf];
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string Base64Encode(std::string_view bytes) {
  // The unsigned view keeps bytes from 0x80 up from being sign-extended in the shifts.
  return Base64Encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string Base64Encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact size, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes; the top one needs no
    // mask.
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left: two or three characters, then "=" up to four.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero: the single byte "M" (0x4D) gives indexes 19 and 16, so "TQ==".
    const unsigned v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qc::text
