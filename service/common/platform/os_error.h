#pragma once
// One wording for the operating system's errors, as our error texts carry them.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform {

// The C library's text for an errno value, as strerror words it: "File too large".
std::string ErrnoMessage(int code);

// The calling thread's last error of a system call: errno on POSIX, GetLastError() on Windows.
int LastError();

// Such an error's text with a lower-case first letter: "no such file or directory".
std::string ErrorText(int code);

// "<op> <path>: <ErrorText(code)>", the form of every file error: "open C:\x: is a directory".
Error PathError(std::string_view op, std::string_view path, int code);

// The same form for a refusal that has no system error behind it.
Error PathError(std::string_view op, std::string_view path, std::string_view text);

}  // namespace qc::platform
