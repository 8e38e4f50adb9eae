// The caller's rights on Windows: the thread impersonates the token of the caller's process, so
// every file it opens or creates meanwhile is checked against, and owned by, the caller.
#include "common/platform/acting_as.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

#include <string>
#include <utility>

namespace qc::platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

Error Failed(const PeerProcess& caller, std::string_view step) {
  return Error("act as process " + std::to_string(caller.pid) + ": " + std::string(step) + ": " +
               win::SystemErrorText(::GetLastError()));
}

}  // namespace

Result<ActingAs> ActingAs::Start(const PeerProcess& caller) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.pid));
  if (!process.get()) return Fail(Failed(caller, "open process"));
  Handle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, token.out()))
    return Fail(Failed(caller, "open token"));
  if (!::ImpersonateLoggedOnUser(token.get())) return Fail(Failed(caller, "impersonate"));
  ActingAs acting;
  acting.active_ = true;
  return acting;
}

ActingAs::ActingAs(ActingAs&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      own_uid_(other.own_uid_),
      own_gid_(other.own_gid_),
      own_groups_(std::move(other.own_groups_)) {}

ActingAs::~ActingAs() { Restore(); }

void ActingAs::Restore() {
  if (!active_) return;
  active_ = false;
  ::RevertToSelf();
}

}  // namespace qc::platform
