#pragma once
// The standard Windows command-line quoting, the inverse of how programs split their command line
// (CommandLineToArgvW and the C runtime). Pure text work, so it is built and tested everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {

// An argument with a space or tab is enclosed in double quotes; a double quote inside becomes
// backslash + quote; backslashes right before such a quote, or before the closing quote, are
// doubled; any other argument is passed as it is; an empty one becomes "".
std::string QuoteWindowsArgument(std::string_view arg);

// The quoted arguments joined by single spaces (the program name first).
std::string BuildWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace qc::platform
