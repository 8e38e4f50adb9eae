#include "common/platform/windows_args.h"

namespace qc::platform {

std::string QuoteWindowsArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool hasQuote = arg.find('"') != std::string_view::npos;
  bool hasSpace = arg.find_first_of(" \t") != std::string_view::npos;
  if (!hasQuote && !hasSpace) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (hasSpace) out.push_back('"');
  size_t backslashes = 0;  // run of backslashes just copied
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run before a quote is doubled and the quote escaped; elsewhere backslashes are literal.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace qc::platform
