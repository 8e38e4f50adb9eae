/*
 * Puts the CORS headers on the response before the rest of the chain runs, so an answer written
 * further in, a refusal included, already has them.
 */
#include "common/middleware/cors.h"

namespace qc::middleware {

http::Handler CORS() {
  return [](http::Context& c) {
    http::Headers& headers = c.response().headers;
    headers.Set("Access-Control-Allow-Origin", "*");
    headers.Set("Access-Control-Allow-Credentials", "true");
    headers.Set("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
                "Cache-Control, X-Requested-With");
    headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE");
    // Preflight requests stop here: without Next, neither the later guards nor the route's handler
    // sees them.
    if (c.request().method == "OPTIONS") {
      c.WriteStatus(204);
      c.Abort();
      return;
    }
    c.Next();
  };
}

}  // namespace qc::middleware
