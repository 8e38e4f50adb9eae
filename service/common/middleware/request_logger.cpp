#include "common/middleware/request_logger.h"

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/console.h"

#include <fmt/format.h>

#include <chrono>

namespace qc::middleware {
namespace {

std::string_view ClientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::string_view LocalTimeNow() {
  thread_local helpers::TimeStampCache stamps("%Y-%m-%d %H:%M:%S");
  return stamps.Stamp(std::chrono::system_clock::now());
}

void WriteToStdout(std::string_view line) {
  (void)platform::WriteToStandardStream(platform::StandardStream::Output, line);
}

}  // namespace

http::Handler RequestLogger(LineSink sink) {
  if (!sink) sink = WriteToStdout;
  return [sink = std::move(sink)](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    int status = c.response().status;
    if (c.hijacked()) status = 101;
    else if (status == 0) status = 200;
    const http::Request& request = c.request();
    sink(fmt::format("[HTTP] {} | {} | {:.3f}ms | {} | {} {}\n", LocalTimeNow(), status, latency.count(),
                     ClientAddress(request.remote_address), request.method, text::EscapeControls(request.path)));
  };
}

}  // namespace qc::middleware
