#include "common/middleware/caller_check.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/native_path.h"

namespace qc::middleware {
namespace {

using text::EscapeControls;

// The client learns nothing of why: the entry in the log says it.
void Refuse(http::Context& c, std::string_view why) {
  const http::Request& request = c.request();
  helpers::logger().Warning(fmt::format("Refused {} {} from {}", request.method, EscapeControls(request.path),
                                        EscapeControls(why)));
  c.Write(403, "text/plain; charset=utf-8", "403 forbidden");
  c.Abort();
}

}  // namespace

bool IsAllowedCaller(const platform::PeerProcess& peer, std::string_view install_folder) {
  return peer.privileged || platform::IsInsideFolder(peer.executable, install_folder);
}

http::Handler CallerCheck(std::string install_folder) {
  return [folder = std::move(install_folder)](http::Context& c) {
    const auto& peer = c.request().peer;
    if (!peer) return Refuse(c, "an unidentified process: its connection was not looked up");
    if (!peer->has_value()) return Refuse(c, "an unidentified process: " + peer->error().text);
    const platform::PeerProcess& process = **peer;
    if (!IsAllowedCaller(process, folder)) {
      return Refuse(c, fmt::format("process {} ({}, account {}): outside {}", process.pid, process.executable,
                                   process.account, folder));
    }
    c.Next();
  };
}

std::string AllowedCallerFolder(const helpers::UserResolver& users) {
  auto disk = users.GetSystemDiskName();
  const std::string folder = helpers::InstallFolder(disk ? *disk : helpers::DefaultDiskName);
  return platform::CanonicalPath(platform::NativePath(folder));
}

}  // namespace qc::middleware
