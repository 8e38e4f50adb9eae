#include "service/modules/openvpn/management_lines.h"

#include <algorithm>

namespace qcs::modules {

qc::Result<bool> ManagementLines::Fill(std::optional<std::chrono::milliseconds> timeout) {
  char chunk[4096];
  auto n = conn_.Read(chunk, sizeof chunk, timeout);
  if (!n) return qc::Fail(n.error());
  buffer_.append(chunk, *n);
  return *n > 0;
}

qc::Result<ManagementLines::Line> ManagementLines::Next() {
  size_t skipped = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      Line line;
      if (skipped > 0) line.skipped = skipped + nl + 1;
      else line.text = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLine_) {  // too long to keep: count it and let the bytes go
      skipped += buffer_.size();
      buffer_.clear();
      scanned_ = 0;
    }
    auto more = Fill();
    if (!more) return qc::Fail(more.error());
    if (!*more) {
      if (skipped > 0) {
        Line line{.text = {}, .skipped = skipped + buffer_.size()};
        buffer_.clear();
        return line;
      }
      // A last line without its line end is not a line OpenVPN finished: it is not acted on.
      buffer_.clear();
      scanned_ = 0;
      return qc::Fail("EOF");
    }
  }
}

qc::Status ManagementLines::ExpectPrompt(std::string_view prompt, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.size() < prompt.size()) {
    // Compares what has arrived so far, so a wrong first byte fails at once instead of waiting for
    // a full prompt.
    if (std::string_view(buffer_) != prompt.substr(0, buffer_.size())) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The limit covers the whole prompt, not each read; once it has passed, the wait is zero,
    // never negative.
    auto more = Fill(std::max(left, std::chrono::milliseconds(0)));
    if (!more) return qc::Fail(more.error());
    if (!*more) return qc::Fail("EOF");
  }
  if (!buffer_.starts_with(prompt)) return qc::Fail("unexpected greeting");
  buffer_.erase(0, prompt.size());
  scanned_ = 0;
  return {};
}

}  // namespace qcs::modules
