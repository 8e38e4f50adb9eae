#pragma once
// An HTTP(S) client for the services' few outgoing requests (update feed, downloads): HTTP/1.1
// only, redirects followed but never from https to http, certificates checked against the system's store, every request
// bounded in time and in the bytes it keeps. libcurl on POSIX, WinHTTP on Windows.
//
// Errors read "<method> <url>: <reason>", the method in lower case and the URL without any
// user:password part: "get http://127.0.0.1:1234/x: timed out after 2000 ms".
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qc::platform {

struct HttpOptions {
  // Reaching the server of each hop (name lookup and TCP/TLS connect).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole request, redirects and body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // A larger body fails the request instead of being kept (or written) in full.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  int max_redirects = 10;
};

struct HttpField {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpField> headers;  // sent as given, after the client's own
  std::string body;                // sent when not empty, or when the method is POST or PUT
  std::string content_type;        // Content-Type of the body, unless `headers` carries one
};

struct HttpResponse {
  int status = 0;          // 200
  std::string reason;      // "OK", as the server wrote it
  std::vector<HttpField> headers;  // the final answer's, in arrival order
  std::string body;        // empty when it was streamed to a file
  std::string url;         // where the answer came from, after redirects

  // The status line's code and reason as the server sent them: "200 OK", and "200 Fine" when a
  // server words it so (callers comparing with "200 OK" see the difference).
  std::string StatusText() const;
  // First value of the header, the name compared without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

// One request. Any status the server answered is a result; failing to get an answer (refused,
// timed out, certificate rejected, too many redirects, body over the cap) is an error.
Result<HttpResponse> SendHttp(const HttpRequest& request, const HttpOptions& options = {});
// The same with the body streamed into `file` as it arrives (opened for writing by the caller);
// the response's `body` stays empty. On an error the file holds whatever had arrived.
Result<HttpResponse> SendHttpToFile(const HttpRequest& request, File& file, const HttpOptions& options = {});

Result<HttpResponse> HttpGet(std::string_view url, const HttpOptions& options = {});
Result<HttpResponse> HttpPost(std::string_view url, std::string_view content_type, std::string_view body,
                              const HttpOptions& options = {});
Result<HttpResponse> HttpDownload(std::string_view url, File& file, const HttpOptions& options = {});

// "<method> <url>: <reason>" with the method in lower case and no credentials in the URL.
Error RequestError(std::string_view method, std::string_view url, std::string_view reason);

}  // namespace qc::platform
