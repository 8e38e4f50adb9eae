#pragma once
// The diagnostic summary's network probes.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qch::modules {

// The machine's public address as the echo service (a build setting) sees it. Only a 200 answer
// whose trimmed body is an IP address counts; 110016 when no answer came, 110017 for an answer
// that is none. Bounded in time.
qc::Result<std::string> GetPublicIP();
// A GET of `url` answered 200 (bounded in time). 110018 when no answer came.
bool CanAccessURL(std::string_view url);

}  // namespace qch::modules
