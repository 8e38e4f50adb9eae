// The HTTP client on WinHTTP, synchronous, one session per request. Redirects are followed here
// rather than by WinHTTP: each hop then gets what is left of the total limit, and the count and
// error texts are the same as libcurl's on POSIX. WinHTTP has no limit for a whole request, only
// one per operation, so each blocking call is given the time that remains.
#include "common/platform/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "common/platform/internal/http_client_internal.h"
#include "common/platform/windows/win_text.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
// Defined here so that the code also builds with SDK headers that lack the name. Whether the
// running system accepts the value is found out at run time, in OpenSession.
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4  // Windows 8.1 and later
#endif
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace qc::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// HINTERNET is a plain void pointer, so a unique_ptr<void> with this deleter owns it; unique_ptr
// does not call the deleter for null.
struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// Time-outs do not get here from Send: its fail_last sorts them out first. A code without a text
// of its own keeps its number in the message.
std::string WinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connect: cannot connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "lookup: the server name cannot be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by the server";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS: the server's certificate is not trusted or the handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed answer from the server";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    default: return fmt::format("WinHTTP error {}", code);
  }
}

// Wine's WinHTTP passes the socket's own time-out through (WSAETIMEDOUT) where Windows says
// ERROR_WINHTTP_TIMEOUT.
bool IsTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == 10060 || code == ERROR_TIMEOUT; }

// Automatic proxy discovery where the system has it (8.1 and later), else the configured one;
// calls to this machine's loopback go direct (see IsLoopbackHost).
Internet OpenSession() {
  HINTERNET session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return nullptr;
  // TLS 1.2 and 1.3 where known; a system that does not know 1.3 refuses the pair.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Ownership starts only here, so a return added above this line would have to close the raw
  // handle itself.
  return Internet(session);
}

// 0 means no limit to WinHTTP: at least 1 ms.
int Millis(milliseconds value) {
  // Time already used up (0 or negative) becomes 1 ms, and 3,000,000,000 ms becomes INT_MAX
  // instead of wrapping to a negative number.
  return static_cast<int>(std::clamp<long long>(value.count(), 1, INT_MAX));
}

// The waits of the calls to come. Waiting for the answer's headers has a limit of its own
// (90 s by default), apart from the receive limit that WinHttpSetTimeouts sets.
void LimitTo(HINTERNET request, milliseconds remaining, const HttpOptions& options) {
  // Resolving, sending and receiving may each take all that is left, connecting only the smaller
  // of its own limit and the rest: a connect_timeout of 10 s with 4 s left gives 4000 ms.
  const int left = Millis(remaining);
  ::WinHttpSetTimeouts(request, left, Millis(std::min(options.connect_timeout, remaining)), left, left);
  DWORD response_wait = static_cast<DWORD>(left);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait, sizeof response_wait);
}

// Asks twice, first for the size and then for the text. A header that is absent or cannot be read
// gives an empty string, not an error.
std::wstring QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  // Without a buffer the first call is meant to fail with this code and leave the needed size; any
  // other outcome means there is nothing to fetch.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // Sizes are in bytes, and only the first one counts the terminator: for "OK" the first call says
  // 6, and the second leaves 4, which cuts the text to 2 characters.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The raw header block's fields; its first line is the status line.
std::vector<HttpField> ParseHeaders(const std::string& block) {
  std::vector<HttpField> fields;
  // On entering each round, start is at the line break before the next line, so the status line is
  // skipped. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it goes from 15 to 21 to 23, and then to npos,
  // which ends the loop.
  size_t start = block.find("\r\n");
  while (start != std::string::npos && start < block.size()) {
    start += 2;
    const size_t end = block.find("\r\n", start);
    const std::string_view line(block.data() + start, (end == std::string::npos ? block.size() : end) - start);
    if (auto field = detail::ParseHeaderLine(line)) fields.push_back(std::move(*field));
    start = end;
  }
  return fields;
}

std::wstring RequestHeaders(const HttpRequest& request) {
  std::string lines;
  bool has_content_type = false;
  for (const auto& field : request.headers) {
    // Header names are compared without regard to case, so a "content-type" set by the caller wins
    // over request.content_type and the header is not sent twice.
    has_content_type = has_content_type || _stricmp(field.name.c_str(), "Content-Type") == 0;
    lines += fmt::format("{}: {}\r\n", field.name, field.value);
  }
  if (!request.content_type.empty() && !has_content_type) lines += "Content-Type: " + request.content_type + "\r\n";
  return win::Widen(lines);
}

// Runs the whole exchange, one round of the loop for each hop, all under one deadline. With a null
// file the body ends up in the response; with a file it goes there and response.body stays empty.
Result<HttpResponse> Send(const HttpRequest& original, File* file, const HttpOptions& options) {
  const auto started = Clock::now();
  const auto deadline = started + options.total_timeout;
  const auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - started); };
  const auto remaining = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  const auto fail = [&](std::string_view reason) {
    return Fail(RequestError(original.method, original.url, reason));
  };
  // Reads the thread's last error, so it has to be called straight after the call that failed,
  // before anything else can overwrite the code.
  const auto fail_last = [&] {
    const DWORD code = ::GetLastError();
    return fail(IsTimeout(code) ? detail::TimedOut(elapsed(), options) : WinHttpText(code));
  };

  Internet session = OpenSession();
  if (!session) return fail(fmt::format("cannot open a WinHTTP session: {}", win::SystemErrorText(::GetLastError())));

  // A copy, since redirects rewrite the URL, method and body; errors keep naming the original
  // request.
  HttpRequest request = original;
  std::string body;
  // Shared by all hops, yet only the final answer reaches it: a redirect goes on to the next round
  // before any body is read.
  detail::BodySink sink(file ? nullptr : &body, file, options.max_body_bytes);
  for (int redirects = 0;; ++redirects) {
    // Checked here because Millis would turn an expired limit into 1 ms and let the request start
    // anyway.
    if (remaining() <= milliseconds::zero()) return fail(detail::TimedOut(elapsed(), options));
    const std::wstring url = win::Widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into url itself. These parts are not
    // null-terminated, so they are used with their lengths and only while url lives.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail_last();
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail(WinHttpText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target;
    if (parts.lpszUrlPath) target.append(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The extra info holds the query and the fragment, and a fragment is not sent to a server:
    // "/a?x=1#top" becomes "/a?x=1". Without a '#', find gives npos and the whole target stays.
    target = target.substr(0, target.find(L'#'));
    if (target.empty() || target.front() != L'/') target.insert(0, L"/");

    // Declared before the request handle, so at the end of each round the request is closed first
    // and then its connection; the session outlives both.
    Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail_last();
    const DWORD flags = WINHTTP_FLAG_REFRESH | (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    Internet handle(::WinHttpOpenRequest(connection.get(), win::Widen(request.method).c_str(), target.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) return fail_last();
    HINTERNET h = handle.get();
    // Overrides the session's proxy for this request alone. If that fails the request is given up,
    // so a loopback call does not go out through a proxy.
    if (detail::IsLoopbackHost(win::Narrow(host))) {
      WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      if (!::WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &direct, sizeof direct)) return fail_last();
    }
    // A redirect must come back as an ordinary answer for the loop to count it, check it and
    // resolve its target.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // The hops share one session, whose cookie store would otherwise carry a cookie set by one hop
    // into the next.
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

    const std::wstring headers = RequestHeaders(request);
    const bool send_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    const DWORD body_size = send_body ? static_cast<DWORD>(request.body.size()) : 0;
    LimitTo(h, remaining(), options);
    // The length -1 lets WinHTTP measure the null-terminated headers. The total equals the body
    // size because the whole body goes out with this call and nothing is written later.
    if (!::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L),
                              send_body ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                              body_size, 0)) {
      return fail_last();
    }
    // Sending has used part of the time, so the waits are set again from what is left.
    LimitTo(h, remaining(), options);
    if (!::WinHttpReceiveResponse(h, nullptr)) return fail_last();

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail_last();
    }
    response.status = static_cast<int>(status);
    response.reason = win::Narrow(QueryText(h, WINHTTP_QUERY_STATUS_TEXT));
    response.headers = ParseHeaders(win::Narrow(QueryText(h, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
    // The URL that answered, which after redirects differs from the one asked for.
    response.url = request.url;

    // A redirect status without a Location is returned to the caller as a normal answer, and so is
    // a Location on any other status.
    if (auto location = response.Header("Location"); location && detail::IsRedirect(response.status)) {
      // With max_redirects at 2, two redirects are followed and a third fails, so at most three
      // requests are sent; 0 refuses the first.
      if (redirects >= options.max_redirects) return fail(detail::TooManyRedirects(options.max_redirects));
      if (detail::RedirectDropsBody(response.status, request.method)) {
        request.method = "GET";
        request.body.clear();
        request.content_type.clear();
      }
      // Resolved against the URL of this hop, not the original one, so a relative Location on a
      // second host stays on that host.
      std::string next = detail::ResolveLocation(request.url, *location);
      if (detail::IsDowngrade(request.url, next)) return fail(detail::DowngradeRefused);
      request.url = std::move(next);
      continue;
    }

    // A length announced over the cap fails before any of the body is read.
    if (auto length = response.Header("Content-Length")) {
      unsigned long long announced = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // A length that is not a number or does not fit is passed over here; the sink has the same
      // cap and applies it while reading.
      if (ec == std::errc() && announced > options.max_body_bytes) {
        return fail(detail::BodyTooLarge(options.max_body_bytes));
      }
    }
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      // Checked for each chunk: a server that sends a little at a time satisfies every single
      // receive limit, but not this one.
      if (remaining() <= milliseconds::zero()) return fail(detail::TimedOut(elapsed(), options));
      LimitTo(h, remaining(), options);
      DWORD got = 0;
      if (!::WinHttpReadData(h, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return fail_last();
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) break;
      if (!sink.Append(std::string_view(chunk.data(), got))) return fail(*sink.error());
    }
    response.body = std::move(body);
    return response;
  }
}

}  // namespace

Result<HttpResponse> SendHttp(const HttpRequest& request, const HttpOptions& options) {
  return Send(request, nullptr, options);
}

// A failure midway can leave the chunks read so far in the file, so its content counts only when
// this succeeds.
Result<HttpResponse> SendHttpToFile(const HttpRequest& request, File& file, const HttpOptions& options) {
  return Send(request, &file, options);
}

}  // namespace qc::platform
