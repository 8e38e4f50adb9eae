#pragma once
// Text between the Win32 API (UTF-16) and the rest of the services (UTF-8). Invalid text (a
// broken UTF-8 sequence, a lone surrogate) is refused, never replaced: a replaced character
// would turn one name or command into another.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform::win {

// nullopt when the text is not valid.
std::optional<std::wstring> TryWiden(std::string_view s);
std::optional<std::string> TryNarrow(std::wstring_view w);
// The same, empty when the text is not valid (an empty name opens nothing, an empty command
// runs nothing); for callers that do not tell the reason apart.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);

// A path as the file functions take it: checked text, made absolute and given the "\\?\" prefix
// so that paths longer than MAX_PATH work ("\\?\UNC\host\share\..." for a network path).
// "<path>: not valid UTF-8" otherwise.
Result<std::wstring> SystemPath(std::string_view path);
// A folder entry's name as the services speak it; "<folder>: a name there is not valid UTF-16".
Result<std::string> EntryName(std::wstring_view name, std::string_view folder);

// The system's own message for an error code, as the callers log it.
std::string SystemErrorText(DWORD code);

}  // namespace qc::platform::win
