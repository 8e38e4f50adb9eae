#pragma once
// Text joined at compile time from constants, so a composed constant (an address made of a host,
// a port and a route) is spelled from its parts and cannot drift from them.
#include <array>
#include <cstddef>
#include <string_view>

namespace qc::text {

template <std::size_t Size>
struct JoinedText {
  std::array<char, Size> chars{};
  constexpr operator std::string_view() const { return {chars.data(), Size}; }
};

template <const std::string_view&... Parts>
consteval JoinedText<(Parts.size() + ...)> Join() {
  JoinedText<(Parts.size() + ...)> joined;
  std::size_t at = 0;
  for (const std::string_view part : {Parts...}) {
    for (const char c : part) joined.chars[at++] = c;
  }
  return joined;
}

// The parts joined, as an object of static storage that string_views may point into.
template <const std::string_view&... Parts>
inline constexpr auto Joined = Join<Parts...>();

}  // namespace qc::text
