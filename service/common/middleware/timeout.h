#pragma once
// A time limit on one route's handler: the client gets an answer within the limit whatever the
// handler does, without the handler being stopped (C++ has no safe way to stop a thread).
#include <chrono>
#include <cstddef>

#include "common/http/http.h"

namespace qc::middleware {

struct TimeoutOptions {
  // Handlers running at once, those running on after their request timed out included: a
  // handler that hangs for good holds one thread for good, and no more than these. A request
  // past that is answered 503 at once; none waits for a thread behind unrelated hung ones.
  size_t threads = 64;
};

// Wraps `handler` for a route with a time limit. The handler runs on a thread of the wrapper's
// own pool, on a Context of its own: a copy of the request, with the answer's headers as the
// chain set them so far. The request's thread waits for it:
// - it ends within the limit: its status, headers and body are the answer;
// - it throws: the exception is raised again on the request's thread, where Recovery turns it
//   into 500 with an empty body;
// - the limit comes first: 408 "Request Timeout" (text/plain) goes out at once with the headers
//   set before (CORS, security); the handler runs on to its end on its own data and whatever it
//   writes is dropped. It runs even if its thread took it up only after the limit: the work a
//   request asked for is done whether or not its caller still waits.
// The wait blocks, so the route must run on the server's worker pool (Runs::kOnPool, the
// default). The handler cannot upgrade to a WebSocket: its Context has no connection.
http::Handler Timeout(std::chrono::milliseconds limit, http::Handler handler, TimeoutOptions options = {});

}  // namespace qc::middleware
