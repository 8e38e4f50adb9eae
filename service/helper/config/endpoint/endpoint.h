#pragma once
// Outside addresses of the helper service and how long a request to them may take: the update
// feed and the public-address echo service, build settings.
#include <chrono>
#include <cstddef>

#include "build_config.h"

namespace qch::endpoint {

inline const char* UpdateServer = qc::build::UpdateServer;

// A feed that accepts the connection and never answers must not hold the update for ever.
inline constexpr std::chrono::seconds UpdateFeedConnectTimeout{qc::build::UpdateFeedConnectTimeoutSeconds};
inline constexpr std::chrono::seconds UpdateFeedTotalTimeout{qc::build::UpdateFeedTotalTimeoutSeconds};
// A release manifest is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t ManifestMaxBytes = std::size_t{1} << 20;

// Answers an HTTPS GET with the caller's public address as plain text.
inline const char* PublicIpURL = qc::build::PublicIpUrl;
// A diagnostic probe must not hold the bundle: an address is a few bytes.
inline constexpr std::chrono::seconds ProbeConnectTimeout{5};
inline constexpr std::chrono::seconds ProbeTotalTimeout{10};
inline constexpr std::size_t ProbeMaxBytes = std::size_t{64} << 10;

}  // namespace qch::endpoint
