/*
 * Runs the rest of the chain inside a try block and sends whatever escapes to Recover, which
 * reports it through the sink, settles the status and aborts the chain.
 */
#include "common/middleware/recovery.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "common/base/text.h"

namespace qc::middleware {
namespace {

void WriteToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Recover(http::Context& c, const LineSink& sink, std::string_view what) {
  sink(fmt::format("[HTTP] recovered from a failing handler: {} {}: {}\n", c.request().method,
                   text::EscapeControls(c.request().path), text::EscapeControls(what)));
  // Once something has been written, its status stands; the failure then shows only in the sink's
  // line.
  if (!c.written()) c.WriteStatus(500);
  c.Abort();
}

}  // namespace

http::Handler Recovery(LineSink sink) {
  if (!sink) sink = WriteToStderr;
  return [sink = std::move(sink)](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recover(c, sink, e.what());
    } catch (...) {
      // Reached by thrown values not derived from std::exception, which carry no text to report.
      Recover(c, sink, "unknown exception");
    }
  };
}

}  // namespace qc::middleware
