#pragma once
// Errors are values: every fallible function returns Result<T> carrying the exact text callers log.
#include <expected>
#include <string>
#include <utility>

namespace qc {

struct Error {
  std::string text;
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace qc
