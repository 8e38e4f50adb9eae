#pragma once
// The update feed: its base address and how long a request to it may take, build settings.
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

}  // namespace qch::endpoint
