#pragma once
#include <string_view>

namespace qc::http {

// The standard reason phrase of an HTTP status ("Bad Request"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace qc::http
