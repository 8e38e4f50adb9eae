#pragma once
// The update feed's base address, a build setting.
#include "build_config.h"

namespace qch::endpoint {

inline const char* UpdateServer = qc::build::UpdateServer;

}  // namespace qch::endpoint
