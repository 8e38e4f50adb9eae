#pragma once
// The results payload of the TAP adapter routes.
#include "common/base/json.h"

namespace qcs::models {

struct TapInterfaceResponse {
  bool Success = false;
};

inline qc::helpers::Json ToJson(const TapInterfaceResponse& response) { return {{"success", response.Success}}; }

}  // namespace qcs::models
