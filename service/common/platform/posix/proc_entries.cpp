/*
 * Parses numbers from directory entry names and reads symbolic links relative to an open folder,
 * giving nullopt rather than a partial result.
 */
#include "common/platform/posix/proc_entries.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

namespace qc::platform::posix {

std::optional<int> NumberOf(const char* name) {
  int number = 0;
  const char* end = name + std::strlen(name);
  auto [stop, ec] = std::from_chars(name, end, number);
  // The whole name must be a non-negative int: "12" gives 12, while "12a", "-1", "self" and an
  // empty name are refused.
  if (ec != std::errc() || stop != end || number < 0) return std::nullopt;
  return number;
}

std::optional<std::string> ReadLink(int folder, const char* name) {
  std::array<char, 4096> target;  // PATH_MAX: a longer target is cut, and then refused
  const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) == target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<size_t>(n));
}

}  // namespace qc::platform::posix
