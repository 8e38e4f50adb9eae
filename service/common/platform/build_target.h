#pragma once
// The operating system and processor the build targets, spelled the way our logs and device
// answers have always spelled them (windows, linux; amd64, arm64).
#include <string_view>

namespace qc::platform {

#if defined(_WIN32)
inline constexpr std::string_view BuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view BuildOS = "darwin";
#else
inline constexpr std::string_view BuildOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view BuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view BuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view BuildArch = "386";
#else
inline constexpr std::string_view BuildArch = "unknown";
#endif

}  // namespace qc::platform
