/*
 * Shapes texts for error messages and headers by plain ASCII byte checks, independent of locale.
 */
#include "common/http/server_text.h"

namespace qc::http::detail {

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // A second capital marks an acronym: "Connection reset" becomes "connection reset", while "SSL
  // error" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string OneLine(std::string_view value) {
  std::string out;
  AppendOneLine(out, value);
  return out;
}

void AppendOneLine(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.append(value);
  // Scans only the appended part; "a\r\nb" gains two spaces, so lengths never change.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

}  // namespace qc::http::detail
