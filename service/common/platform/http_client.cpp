// The parts of the HTTP client both implementations share: the response's accessors, the
// convenience calls, the body's cap and the error texts.
#include "common/platform/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/base/text.h"
#include "common/platform/internal/http_client_internal.h"

namespace qc::platform {
namespace {

using text::Trim;

// Where the part after "scheme://" ends: at the first '/', '?' or '#'.
size_t AuthorityEnd(std::string_view url, size_t start) {
  const auto end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string HttpResponse::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (text::EqualFold(field.name, name)) return field.value;
  }
  return std::nullopt;
}

Result<HttpResponse> HttpGet(std::string_view url, const HttpOptions& options) {
  HttpRequest request;
  request.url = url;
  return SendHttp(request, options);
}

Result<HttpResponse> HttpPost(std::string_view url, std::string_view content_type, std::string_view body,
                              const HttpOptions& options) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.content_type = content_type;
  return SendHttp(request, options);
}

Result<HttpResponse> HttpDownload(std::string_view url, File& file, const HttpOptions& options) {
  HttpRequest request;
  request.url = url;
  return SendHttpToFile(request, file, options);
}

namespace detail {

bool BodySink::Append(std::string_view bytes) {
  if (error_) return false;
  // Size never passes the cap, so this subtraction cannot wrap, while adding the two sizes could.
  // With a cap of 10 and 8 bytes taken, a piece of 3 is refused whole, and the error then makes
  // later calls fail too.
  if (bytes.size() > cap_ - size_) {
    error_ = BodyTooLarge(cap_);
    return false;
  }
  size_ += bytes.size();
  if (file_ != nullptr) {
    if (auto written = file_->WriteAll(bytes); !written) {
      error_ = written.error().text;
      return false;
    }
  } else if (text_ != nullptr) {
    text_->append(bytes);
  }
  return true;
}

// Lets the sink take another body against the full cap; otherwise the bytes of an earlier one
// would still count and an earlier error would refuse it.
void BodySink::Reset() {
  size_ = 0;
  error_.reset();
  if (text_ != nullptr) text_->clear();
}

std::string BodyTooLarge(std::size_t cap) { return fmt::format("response body larger than {} bytes", cap); }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::EqualFold(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (size_t start = 0; start <= host.size(); ++parts) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    start = end + 1;
  }
  return parts == 4;
}

std::string TooManyRedirects(int max) { return fmt::format("stopped after {} redirects", max); }

bool IsDowngrade(std::string_view from, std::string_view to) {
  const auto scheme = [](std::string_view url, std::string_view name) {
    return url.size() > name.size() && url[name.size()] == ':' && text::EqualFold(url.substr(0, name.size()), name);
  };
  return scheme(from, "https") && scheme(to, "http");
}

std::string TimedOut(std::chrono::milliseconds elapsed, const HttpOptions& options) {
  // The libraries report one kind of time-out for both limits; the clock tells them apart.
  constexpr auto kMargin = std::chrono::milliseconds(100);
  // With limits of 5000 and 30000 ms, a time-out at 5010 ms is put down to connecting, and one at
  // 29950 ms to the whole request, since the margin allows for a timer that fires a little early.
  // A connect limit that is not the shorter one is never named.
  if (options.connect_timeout < options.total_timeout && elapsed + kMargin < options.total_timeout) {
    return fmt::format("connect: timed out after {} ms", options.connect_timeout.count());
  }
  return fmt::format("timed out after {} ms", options.total_timeout.count());
}

std::string RedactUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = AuthorityEnd(url, start);
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, start), url.substr(start + at + 1));
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  line = Trim(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  int status = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
  // Exactly three characters must be used up: "20" ends too early, and "2000" passes here but
  // fails below, where a space or the end must follow. "HTTP/2 200" is accepted with an empty
  // reason.
  if (ec != std::errc() || end != rest.data() + 3) return std::nullopt;
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  return StatusLine{status, std::string(Trim(rest))};
}

std::optional<HttpField> ParseHeaderLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return HttpField{std::string(name), std::string(Trim(line.substr(colon + 1)))};
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
  location = Trim(location);
  const auto scheme_end = base.find("://");
  if (location.find("://") != std::string_view::npos || scheme_end == std::string_view::npos) {
    return std::string(location);
  }
  if (location.starts_with("//")) return fmt::format("{}:{}", base.substr(0, scheme_end), location);
  const size_t path_start = AuthorityEnd(base, scheme_end + 3);
  const std::string_view origin = base.substr(0, path_start);
  if (location.starts_with("/")) return fmt::format("{}{}", origin, location);
  // Relative: beside the base's last path element; a bare query keeps the base's path.
  std::string_view path = base.substr(path_start);
  // The query goes before the last slash is looked for, since a slash inside it, as in "/a?x=/y",
  // would be taken for a folder's end.
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return fmt::format("{}{}{}", origin, path.empty() ? "/" : path, location);
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "/" : path.substr(0, slash + 1);
  return fmt::format("{}{}{}", origin, folder, location);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool RedirectDropsBody(int status, std::string_view method) {
  // 307 and 308 ask for the same request again, so they keep the body; 301 and 302 drop it for
  // POST alone, as browsers do. The method is compared in upper case.
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

}  // namespace detail

Error RequestError(std::string_view method, std::string_view url, std::string_view reason) {
  std::string op(method);
  std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Error(fmt::format("{} {}: {}", op, detail::RedactUrl(url), reason));
}

}  // namespace qc::platform
