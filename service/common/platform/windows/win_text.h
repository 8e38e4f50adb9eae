#pragma once
// Text between the Win32 API (UTF-16) and the rest of the services (UTF-8).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace qc::platform::win {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);
// The system's own message for an error code, as the callers log it.
std::string SystemErrorText(DWORD code);

}  // namespace qc::platform::win
