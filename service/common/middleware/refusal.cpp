/*
 * Turns a guard's refusal into a throttled log entry and a fixed 403 answer, keeping the reason in
 * the log alone.
 */
#include "common/middleware/refusal.h"

#include <fmt/format.h>

#include "common/base/event_throttle.h"
#include "common/base/text.h"
#include "common/helpers/log.h"

namespace qc::middleware {

void Refuse(http::Context& c, const std::string& who) {
  // One throttle for all requests and guards, since it is static.
  static EventThrottle told(std::chrono::minutes(1));
  const http::Request& request = c.request();
  // Zero means the entry is held back, though the answer below still goes out. The key joins
  // caller, method and path, so another path gets its own entry; a count of 5 adds the suffix, a
  // count of 1 does not.
  if (const size_t count = told.Note(fmt::format("{} {} {}", who, request.method, request.path))) {
    const std::string times = count > 1 ? fmt::format(" ({} such refusals since the last entry)", count) : "";
    helpers::logger().Warning(fmt::format("Refused {} {} from {}{}", request.method,
                                          text::EscapeControls(request.path), text::EscapeControls(who), times));
  }
  c.response().headers.Set("Connection", "close");  // nothing more is read from a refused caller
  c.Write(403, "text/plain; charset=utf-8", "403 forbidden");
  c.Abort();
}

}  // namespace qc::middleware
