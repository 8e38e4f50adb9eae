#pragma once
#include <functional>
#include <string_view>

#include "common/http/http.h"

namespace qc::middleware {

using LineSink = std::function<void(std::string_view line)>;

// One line per request, written after the rest of the chain has run:
// "[HTTP] <local time> | <status> | <latency> | <client> | <method> <path>".
// Without a sink the lines go to standard output. The query is left out: it may hold secrets.
http::Handler RequestLogger(LineSink sink = {});

}  // namespace qc::middleware
