#include "common/middleware/request_logger.h"

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/http/server.h"
#include "common/platform/console.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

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

// The lines of one round of a busy I/O loop, written together: a write per request took about a
// seventh of a busy loop's time. Written when the round ends, or when the loop is torn down first.
struct LineBatch {
  std::string text;
  ~LineBatch() { WriteOut(); }
  void WriteOut() {
    if (text.empty()) return;
    (void)platform::WriteToStandardStream(platform::StandardStream::Output, text);
    text.clear();
  }
};

void WriteToStdout(std::string_view line) {
  thread_local std::weak_ptr<LineBatch> open;  // gone once its round's task ran or was dropped
  if (auto batch = open.lock()) {
    batch->text += line;
    return;
  }
  auto batch = std::make_shared<LineBatch>();
  batch->text = line;
  // Elsewhere than on an I/O loop the line is written at once, as `batch` goes.
  if (http::AfterThisRound([batch] { batch->WriteOut(); })) open = batch;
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
