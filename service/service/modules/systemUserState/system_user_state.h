#pragma once
// The watch over the logged-on user: when someone other than the user seen at our start is
// logged on, the helper service is asked to restart us, so the new process serves that user.
#include <chrono>
#include <string>

#include "common/platform/http_client.h"

namespace qcs::modules {

// Time between two passes of the watch.
inline constexpr std::chrono::seconds UserWatchInterval{5};

// Limits of the restart request. The helper service answers only after it has disconnected and
// restarted us, which normally kills this process first; the total limit stays above a slow
// restart cycle, so a pass does not ask for a second restart while the first is still under way.
inline constexpr std::chrono::seconds RestartRequestConnectLimit{10};
inline constexpr std::chrono::seconds RestartRequestTotalLimit{120};
qc::platform::HttpOptions RestartRequestOptions();

// The logged-on user's account name (DOMAIN\alice -> alice; an output without a backslash is
// taken whole); empty text when nobody is logged on or the query failed (logged as 12004).
std::string getUserName();

// One pass of the watch against a fixed reference user.
class UserWatch {
 public:
  UserWatch(std::string currentUser, std::string endpoint, qc::platform::HttpOptions options)
      : currentUser_(std::move(currentUser)), endpoint_(std::move(endpoint)), options_(options) {}

  // Reads the user twice; when both reads name someone and the second is not the reference user,
  // sends the restart request and logs its outcome (12001 no answer, 12003 the answer).
  void Pass() const;

  const std::string& currentUser() const { return currentUser_; }

 private:
  std::string currentUser_;
  std::string endpoint_;
  qc::platform::HttpOptions options_;
};

// Takes the user logged on now as the reference, then runs a pass every UserWatchInterval for
// the life of the process. Never returns.
[[noreturn]] void ChangeUserRestartService();

}  // namespace qcs::modules
