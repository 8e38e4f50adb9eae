#pragma once
// The management interface's text, split into lines: in linear time however the bytes arrive,
// and never holding more than one capped line, whatever the peer sends.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/net.h"
#include "service/modules/openvpn/session_seams.h"

namespace qcs::modules {

class ManagementLines {
 public:
  // Longer lines are nothing OpenVPN sends; they are skipped, not kept.
  static constexpr size_t kMaxLine = 64 * 1024;

  using Line = ManagementLine;

  explicit ManagementLines(qc::platform::TcpConnection& conn, size_t maxLine = kMaxLine)
      : conn_(conn), maxLine_(maxLine) {}

  // The next line; an error once the stream has ended or broken. A last line without its line
  // end is dropped with the end of the stream: OpenVPN did not finish it.
  qc::Result<Line> Next();
  // Waits at most `limit` for the peer's first bytes to be `prompt` (a prompt has no line end)
  // and takes them; an error when other bytes came, nothing came in time, or the stream ended.
  qc::Status ExpectPrompt(std::string_view prompt, std::chrono::milliseconds limit);

 private:
  // Appends what arrives next; false at the end of the stream.
  qc::Result<bool> Fill(std::optional<std::chrono::milliseconds> timeout = {});

  qc::platform::TcpConnection& conn_;
  size_t maxLine_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace qcs::modules
