#pragma once
#include <functional>
#include <string_view>

#include "common/http/http.h"

namespace qc::middleware {

using LineSink = std::function<void(std::string_view line)>;

// One line per request, written after the rest of the chain has run:
// "[HTTP] <local time> | <status> | <latency> | <client> | <method> <path>".
// Without a sink the lines go to standard output. The query is left out: it may hold secrets.
// Control bytes of the (percent-decoded) path are escaped, so a path cannot forge a line.
http::Handler RequestLogger(LineSink sink = {});

}  // namespace qc::middleware
