#pragma once
// A loopback HTTP server whose answers are raw bytes chosen by the test: any status line, any
// header and framing, or no answer at all (the connection is then held open, silent, until the
// server goes). One request per connection; the connection closes after the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/http/http.h"

namespace qc::testing {

class ScriptedHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
  };
  // The answer's bytes for a request, or nullopt to say nothing. Runs on the server's thread.
  using Script = std::function<std::optional<std::string>(const Seen&)>;

  // On `port` of 127.0.0.1 (0: a free one).
  static Result<std::unique_ptr<ScriptedHttpServer>> Start(Script script, uint16_t port = 0);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port><target>"
  std::string Url(std::string_view target) const;
  // The requests read so far, in order.
  std::vector<Seen> Requests() const;

  // A whole answer: the status line as given ("HTTP/1.1 200 OK"), the headers, Content-Length
  // unless `close_delimited` (the body then ends where the connection does), and the body.
  static std::string Answer(std::string_view status_line, std::string_view body,
                            const std::vector<http::Header>& headers = {}, bool close_delimited = false);

 private:
  struct Impl;
  explicit ScriptedHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::testing
