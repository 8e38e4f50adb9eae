#include "common/platform/os_error.h"
#include "common/platform/internal/os_error_internal.h"

namespace qc::platform {

std::string detail::LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) { return PathError(op, path, ErrorText(code)); }

Error PathError(std::string_view op, std::string_view path, std::string_view text) {
  std::string out;
  // The 3 is the space after `op` and the ": " after `path`.
  out.reserve(op.size() + path.size() + text.size() + 3);
  out.append(op).append(" ").append(path).append(": ").append(text);
  return Error(std::move(out));
}

}  // namespace qc::platform
