#pragma once
// The process's standard streams and the machine's local time, as the logger needs them.
#include <ctime>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform {

enum class StandardStream { Output, Error };

// Writes `text` in one go (looping only on a partial write): no stdio lock, and no interleaving
// with another thread's text. Fails with "write /dev/stdout: <system text>".
Status WriteToStandardStream(StandardStream stream, std::string_view text);

// `t` in the machine's local time zone.
std::tm LocalTime(std::time_t t);

}  // namespace qc::platform
