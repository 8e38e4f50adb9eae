/*
 * Dumps a JSON value without indentation, then escapes the finished text in a single pass that
 * both encoders share.
 */
#include "common/base/json.h"

namespace qc::helpers {

std::string EscapeHTMLInJSON(std::string_view in) {
  // Safe on the whole text: these bytes can only occur inside JSON strings.
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else if (ch == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // The two separators differ only in their third byte; the index then skips the two bytes
      // already consumed.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += ch;
  }
  return out;
}

std::string EncodeJSON(const Json& value) {
  // Invalid UTF-8 becomes U+FFFD here, where the library's default handler would throw.
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qc::helpers
