/*
 * Returns a handler that sets a fixed list of browser restrictions before it runs the rest of the
 * chain, so a later handler that copies the response or answers early already finds them among the
 * headers.
 */
#include "common/middleware/security.h"

namespace qc::middleware {

http::Handler Security() {
  return [](http::Context& c) {
    http::Headers& headers = c.response().headers;
    headers.Add("X-XSS-Protection", "1; mode=block");
    headers.Add("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    headers.Add("X-Frame-Options", "SAMEORIGIN");
    headers.Add("X-Content-Type-Options", "nosniff");
    headers.Add("Content-Security-Policy", "default-src 'self';");
    headers.Add("X-Permitted-Cross-Domain-Policies", "none");
    headers.Add("Referrer-Policy", "no-referrer");
    headers.Add("Feature-Policy", "microphone 'none'; camera 'none'");
    c.Next();
  };
}

}  // namespace qc::middleware
