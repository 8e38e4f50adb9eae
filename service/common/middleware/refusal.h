#pragma once
// How the guards turn a request away: 403 "403 forbidden" with the connection closed after it,
// and one Warning entry "Refused <method> <path> from <who>". The client learns nothing of why;
// a request refused again and again (a page retrying, another account flooding) makes one entry a
// minute, which counts the refusals, so no caller can wash the log away.
#include <string>

#include "common/http/http.h"

namespace qc::middleware {

void Refuse(http::Context& c, const std::string& who);

}  // namespace qc::middleware
