#include "common/middleware/timeout.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/http/status_text.h"
#include "common/http/worker_pool.h"

namespace qc::middleware {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One request's handler run, shared by the request's thread and the handler's: whichever ends
// last frees it, so a handler that runs on past its answer still writes into memory of its own.
struct Run {
  explicit Run(const http::Context& outer) : context(outer.request(), nullptr, outer.workers()) {
    context.response() = outer.response();
  }
  http::Context context;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // the handler has returned or thrown
  bool abandoned = false;  // the request was answered without it
  std::exception_ptr failure;
};

void RunHandler(Run& run, const http::Handler& handler) {
  std::exception_ptr failure;
  try {
    run.context.SetChain(std::span<const http::Handler>(&handler, 1), nullptr);
    run.context.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  bool abandoned = false;
  {
    std::lock_guard lock(run.mutex);
    run.done = true;
    abandoned = run.abandoned;
    // Handed over, not copied: the exception is then freed on the thread that catches it.
    if (!abandoned) run.failure = std::move(failure);
  }
  run.finished.notify_all();
  if (abandoned && failure) {
    // Its request was answered 408 long ago; the failure still deserves a line.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    helpers::logger().Error(fmt::format("[HTTP] timed-out handler failed: {} {}: {}", run.context.request().method,
                                        text::EscapeControls(run.context.request().path),
                                        text::EscapeControls(what)));
  }
}

void Answer(http::Context& c, int status) {
  c.response().headers.Set("Content-Type", std::string(kPlainText));
  c.WriteStatus(status);
  c.response().body = std::string(http::StatusText(status));
  c.Abort();
}

}  // namespace

http::Handler Timeout(std::chrono::milliseconds limit, http::Handler handler, TimeoutOptions options) {
  // Shared with the tasks: a handler left running may outlive the route table that holds this.
  auto shared_handler = std::make_shared<const http::Handler>(std::move(handler));
  auto pool = std::make_shared<http::WorkerPool>(options.threads, 0);
  return [limit, shared_handler, pool](http::Context& c) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto run = std::make_shared<Run>(c);
    if (!pool->Post([run, shared_handler] { RunHandler(*run, *shared_handler); })) {
      return Answer(c, 503);
    }
    std::unique_lock lock(run->mutex);
    if (!run->finished.wait_until(lock, deadline, [&] { return run->done; })) {
      run->abandoned = true;
      lock.unlock();
      return Answer(c, 408);
    }
    std::exception_ptr failure = std::move(run->failure);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    c.response() = std::move(run->context.response());
  };
}

}  // namespace qc::middleware
