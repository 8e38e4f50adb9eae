#pragma once
// JSON in the wire form our clients expect: no white space, UTF-8 kept, and <, >, &, U+2028,
// U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qc::helpers {

using Json = nlohmann::ordered_json;

std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const nlohmann::json& value);
// Escapes the HTML-sensitive characters and line separators in an already encoded JSON text.
std::string EscapeHTMLInJSON(std::string_view encoded);

}  // namespace qc::helpers
