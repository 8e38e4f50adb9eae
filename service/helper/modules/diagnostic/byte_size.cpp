#include "helper/modules/diagnostic/byte_size.h"

#include <fmt/format.h>

namespace qch::modules {

std::string ByteSize(std::uint64_t bytes) {
  constexpr std::uint64_t unit = 1024;
  if (bytes < unit) return fmt::format("{} B", bytes);
  // The unit comes from the whole part alone, so 1048575 stays "1024.0 KB".
  double divisor = unit;
  int index = 0;
  for (std::uint64_t m = bytes >> 10; m >= unit; m >>= 10) {
    divisor *= unit;
    ++index;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / divisor, "KMGTPE"[index]);
}

}  // namespace qch::modules
