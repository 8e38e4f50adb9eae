#include "common/middleware/browser_page_guard.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "common/base/text.h"
#include "common/middleware/refusal.h"

namespace qc::middleware {
namespace {

using text::EscapeControls;

constexpr std::array<std::string_view, 3> kPageModes = {"navigate", "nested-navigate", "no-cors"};
constexpr std::array<std::string_view, 2> kScriptDestinations = {"empty", "websocket"};

template <size_t N>
bool IsOneOf(std::string_view value, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (text::EqualFold(value, name)) return true;
  }
  return false;
}

// Calls `refuses` on every comma-separated item of every field named `name`: a repeated or
// folded field must not hide a page's mode behind a harmless first value.
template <typename Pred>
std::optional<std::string> FirstRefused(const http::Headers& headers, std::string_view name, Pred refuses) {
  for (const auto& field : headers.all()) {
    if (!text::EqualFold(field.name, name)) continue;
    std::string_view rest = field.value;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view item = text::Trim(rest.substr(0, comma), text::kBlanks);
      if (refuses(item)) return fmt::format("{} \"{}\"", name, EscapeControls(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> BrowserPageRequest(const http::Headers& headers) {
  if (auto why = FirstRefused(headers, "Sec-Fetch-Mode", [](std::string_view v) { return IsOneOf(v, kPageModes); }))
    return why;
  return FirstRefused(headers, "Sec-Fetch-Dest", [](std::string_view v) { return !IsOneOf(v, kScriptDestinations); });
}

http::Handler BrowserPageGuard() {
  return [](http::Context& c) {
    auto why = BrowserPageRequest(c.request().headers);
    if (!why) return c.Next();
    Refuse(c, "a browser page: " + *why);
  };
}

}  // namespace qc::middleware
