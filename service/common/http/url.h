#pragma once
// The few URL operations routing needs: splitting a request target and the path's percent-coding.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::http {

struct SplitTarget {
  std::string path;   // decoded
  std::string query;  // raw
};

// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") target; a bad
// percent-escape in the path is an error.
Result<SplitTarget> ParseTarget(std::string_view target);

// Decodes %XX escapes; '+' stays as it is (it only means a blank in queries).
Result<std::string> PercentDecode(std::string_view text);

// Escapes a decoded path for a Location header, keeping '/' and the characters a path allows.
std::string EscapePath(std::string_view path);

}  // namespace qc::http
