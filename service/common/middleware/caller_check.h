#pragma once
// Who may command a service that runs with the highest rights: the account at the other end
// first, then its programs. The system account and elevated administrators are served; the
// user logged on at the console only through programs of the install folder (the desktop UI),
// which only administrators can write, so neither another account nor a page in that user's
// browser gets through, whatever headers it sends.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/helpers/user_resolution.h"
#include "common/http/http.h"
#include "common/platform/peer_process.h"

namespace qc::middleware {

// The console user's name, asked for again once it is a few seconds old, so a change of user is
// seen without asking the system on every connection. Thread-safe.
class ConsoleUser {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConsoleUser(std::function<std::string()> query, Clock::duration fresh_for = std::chrono::seconds(5))
      : query_(std::move(query)), fresh_for_(fresh_for) {}
  std::string Name();

 private:
  std::function<std::string()> query_;
  const Clock::duration fresh_for_;
  std::mutex mutex_;
  std::string name_;
  Clock::time_point asked_{};
  bool asked_once_ = false;
};

// Whether an unprivileged account may call at all: only the console user may (ServerOptions::may_call).
Status MayCall(const platform::PeerProcess& account, ConsoleUser& console);
// MayCall with the console user as `users` names it, for ServerOptions::may_call; `users` must
// outlive the server.
std::function<Status(const platform::PeerProcess&)> MayCallFor(const helpers::UserResolver& users);

// Whether a caller whose account and programs were looked up may be served: privileged, or every
// process holding its socket is a program inside `install_folder` (canonical native path,
// platform::CanonicalPath) and none is stopped or traced. The reason when not.
Status IsAllowedCaller(const platform::PeerProcess& caller, std::string_view install_folder);

// Answers 403 "403 forbidden" and closes the connection for a request whose caller is not
// allowed or not known (the server must identify its peers: ServerOptions::identify_peers, with
// MayCall as may_call); the WebSocket handshake is refused the same way. The log gets one Warning
// entry per caller and minute, with the number of its refusals.
http::Handler CallerCheck(std::string install_folder);

// The install folder "<disk>:\Program Files\Quelvar Connect" on the system disk (DefaultDiskName
// when the disk is unknown) as a canonical native path, for CallerCheck.
std::string AllowedCallerFolder(const helpers::UserResolver& users);

}  // namespace qc::middleware
