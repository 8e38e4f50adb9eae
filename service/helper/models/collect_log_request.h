#pragma once
// The body of POST /log/collect.
#include <string>

namespace qch::models {

struct CollectLogRequest {
  std::string DirPath;  // the folder the user picked for the bundle
};

}  // namespace qch::models
