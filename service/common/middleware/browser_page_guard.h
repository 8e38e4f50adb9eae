#pragma once
// Refuses what only a browser sends on a web page's behalf without the page's script asking for
// it through fetch or a WebSocket: navigations, form posts, images and other no-cors loads. The
// desktop UI only ever makes script fetches, and a page must not make the services act by a
// link, an <img> or a <form>. Clients that send no fetch metadata (every non-browser client) are
// unaffected; the Origin check and the caller check deal with script fetches.
#include <optional>
#include <string>

#include "common/http/http.h"

namespace qc::middleware {

// Why `headers` mark a request a browser made for a page rather than for its script, or nullopt
// when they do not: a `Sec-Fetch-Mode` of "navigate", "nested-navigate" or "no-cors", or a
// `Sec-Fetch-Dest` other than "empty" or "websocket" (every field of either name counts).
std::optional<std::string> BrowserPageRequest(const http::Headers& headers);

// Answers such a request 403 "403 forbidden", logs one Warning entry and closes the connection
// after the answer.
http::Handler BrowserPageGuard();

}  // namespace qc::middleware
