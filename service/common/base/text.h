#pragma once
// Small text helpers every layer may use.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qc::text {

// White space as C's isspace sees it in the "C" locale; blanks are space and tab only.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
inline constexpr std::string_view kBlanks = " \t";

// Compares two texts with ASCII letters folded to lower case; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The text without leading and trailing characters of `set`.
std::string_view Trim(std::string_view text, std::string_view set = kSpace);
std::string_view TrimLeft(std::string_view text, std::string_view set = kSpace);

// Puts the values, in order, where the format has "{}". Only that exact pair is a placeholder:
// the PowerShell texts are full of other braces, so a formatting library would misread them.
// Placeholders beyond the values stay as they are.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values);

// The text with every control byte (below 0x20, and 0x7f) written as "\xNN", for putting text
// that others chose (a request path, a program path) into a log line: a forged line break
// cannot start an entry of its own.
std::string EscapeControls(std::string_view text);

// The text in double quotes with backslashes, quotes and control bytes escaped ("\\", "\"",
// "\n", "\x01"), the way error messages quote a path: "C:\\Users\\x" for C:\Users\x.
std::string Quote(std::string_view text);

// Base64 with the standard alphabet ("+" and "/") and "=" padding, as manifests carry digests:
// 64 bytes become 88 characters.
std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(std::span<const unsigned char> bytes);

}  // namespace qc::text
