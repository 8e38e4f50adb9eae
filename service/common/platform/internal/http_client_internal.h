#pragma once
// What both HTTP client implementations share: the capped body, the common texts, the parsing
// of status and header lines and the redirect rules.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/http_client.h"

namespace qc::platform::detail {

// Where a response's body goes: a string or a file, never more than the cap in all.
class BodySink {
 public:
  BodySink(std::string* text, File* file, std::size_t cap) : text_(text), file_(file), cap_(cap) {}
  // False when the bytes would pass the cap or the file refused them; error() tells which.
  bool Append(std::string_view bytes);
  // Starts over for the body of another answer (a redirect's, which nobody keeps).
  void Reset();
  std::size_t size() const { return size_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string* text_;
  File* file_;
  std::size_t cap_;
  std::size_t size_ = 0;
  std::optional<std::string> error_;
};

// The common texts of both implementations.
std::string BodyTooLarge(std::size_t cap);
std::string TooManyRedirects(int max);
// A redirect that would leave https for plain http, where anyone on the way could answer.
bool IsDowngrade(std::string_view from, std::string_view to);
inline constexpr std::string_view DowngradeRefused = "redirect from https to http refused";
// A time limit that ended the request after `elapsed`: the connect limit when it struck well
// before the total one could have.
std::string TimedOut(std::chrono::milliseconds elapsed, const HttpOptions& options);
// Whether a URL's host (as WinHTTP gives it: without brackets, or with them) is this machine's
// loopback: such calls never go through a proxy, which would answer in the service's place.
bool IsLoopbackHost(std::string_view host);
// The URL without a "user:password@" part.
std::string RedactUrl(std::string_view url);

// "HTTP/1.1 200 OK" -> 200 and "OK"; nullopt for anything else.
struct StatusLine {
  int status;
  std::string reason;
};
std::optional<StatusLine> ParseStatusLine(std::string_view line);
// "Name: value" -> the field, blanks around the value trimmed; nullopt for anything else.
std::optional<HttpField> ParseHeaderLine(std::string_view line);

// The absolute URL a Location value names, seen from `base` (absolute, "//host/...",
// "/path" or relative to the base's folder); the base's fragment is dropped.
std::string ResolveLocation(std::string_view base, std::string_view location);
// The status codes followed as redirects; 303, and 301 and 302 after a POST, turn into a GET
// without a body, as browsers do.
bool IsRedirect(int status);
bool RedirectDropsBody(int status, std::string_view method);

}  // namespace qc::platform::detail
