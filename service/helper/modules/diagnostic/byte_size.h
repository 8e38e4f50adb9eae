#pragma once
#include <cstdint>
#include <string>

namespace qch::modules {

// "1023 B", "1.5 KB", "1024.0 KB" (the unit is chosen before rounding), up to "16.0 EB".
std::string ByteSize(std::uint64_t bytes);

}  // namespace qch::modules
