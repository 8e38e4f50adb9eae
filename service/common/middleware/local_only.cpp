/*
 * Lets a request on only after checking two headers. LocalOnly finds the single Host field and
 * gives it to IsAllowedHost, then passes an Origin, if there is one, to IsAllowedOrigin. Both
 * split host from port with SplitHostPort and compare the host with the same loopback names, but
 * Host is tied to the service's own port while an Origin may carry another. A failure of either
 * ends in Refuse, which stops the chain.
 */
#include "common/middleware/local_only.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qc::middleware {
namespace {

// The IPv6 entry keeps its brackets because SplitHostPort leaves them on the host.
constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopbackName(std::string_view host) {
  const std::string lowered = Lower(host);
  for (std::string_view name : kLoopbackNames) {
    if (lowered == name) return true;
  }
  return false;
}

bool IsPort(std::string_view digits) {
  // Five digits at most keep the sum below from overflowing; "0" and "080" fail on the leading
  // zero, "65536" on the final range test.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Splits "host[:port]" where host may be a bracketed IPv6 literal. False when malformed.
bool SplitHostPort(std::string_view authority, std::string_view& host, std::optional<std::string_view>& port) {
  size_t host_end;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The closing bracket belongs to the host: "[::1]:3000" gives host "[::1]" and port "3000".
    // Colons inside the brackets are never taken for the port's.
    host_end = close + 1;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  host = authority.substr(0, host_end);
  std::string_view rest = authority.substr(host_end);
  if (rest.empty()) {
    port.reset();
    return true;
  }
  if (rest.front() != ':') return false;
  // May be empty or not a number: "localhost:" gives a present but empty port, which both callers
  // turn down.
  port = rest.substr(1);
  return true;
}

bool IsAllowedHost(std::string_view value, uint16_t service_port) {
  std::string_view host;
  std::optional<std::string_view> port;
  if (!SplitHostPort(value, host, port) || !IsLoopbackName(host)) return false;
  // Compared as text, so for port 8080 "localhost" and "localhost:8080" pass while
  // "localhost:08080" does not.
  return !port || *port == std::to_string(service_port);
}

bool IsAllowedOrigin(std::string_view origin) {
  if (origin == "null") return true;  // sandboxed or local documents
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const std::string scheme = Lower(origin.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return true;  // file://, app:// and other non-web schemes
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Userinfo never belongs in an origin and would hide the real host ("http://127.0.0.1@evil").
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::optional<std::string_view> port;
  if (!SplitHostPort(authority, host, port) || !IsLoopbackName(host)) return false;
  return !port || IsPort(*port);
}

void Refuse(http::Context& c, std::string_view what) {
  c.Write(403, "text/plain; charset=utf-8", "403 forbidden: " + std::string(what) + " not allowed");
  c.Abort();
}

}  // namespace

http::Handler LocalOnly(uint16_t port) {
  return [port](http::Context& c) {
    const http::Headers& headers = c.request().headers;
    // Names are compared without regard to case, so "Host" and "HOST" count as two. None or more
    // than one is refused, which leaves no doubt about which value was checked.
    int host_count = 0;
    std::string_view host;
    for (const auto& field : headers.all()) {
      if (Lower(field.name) == "host") {
        ++host_count;
        host = field.value;
      }
    }
    if (host_count != 1 || !IsAllowedHost(host, port)) return Refuse(c, "host");
    if (auto origin = headers.Get("Origin"); origin && !IsAllowedOrigin(*origin)) return Refuse(c, "origin");
    c.Next();
  };
}

}  // namespace qc::middleware
