// The caller's file-system identity on the calling thread only. glibc's setgroups() and
// setresuid() change every thread of the process, so the groups go through the raw system call
// and the ids through setfsuid()/setfsgid(), which are per thread already.
#include "common/platform/acting_as.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

// A user in more groups than this is cut off at it; the groups past it grant nothing then.
constexpr int MaxGroups = 1024;

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

Result<Identity> AccountOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (code != 0 || !found)
    return Fail(Error("act as uid " + std::to_string(uid) + ": " + (code ? ErrorText(code) : "no such account")));
  Identity identity{uid, found->pw_gid, std::vector<gid_t>(MaxGroups)};
  int count = MaxGroups;
  if (::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) < 0) count = MaxGroups;
  identity.groups.resize(static_cast<std::size_t>(count));
  return identity;
}

Status SetGroups(const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
    return Fail(Error("set the thread's groups: " + ErrorText(errno)));
  return {};
}

std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups(MaxGroups);
  const int count = ::getgroups(MaxGroups, groups.data());
  groups.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return groups;
}

// setfsuid() answers with the id before, whether or not it took: asking again with an id that
// is never valid tells what holds now.
bool FsUidIs(uid_t uid) { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid; }
bool FsGidIs(gid_t gid) { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid; }

}  // namespace

Result<ActingAs> ActingAs::Start(const PeerProcess& caller) {
  auto identity = AccountOf(caller.uid);
  if (!identity) return Fail(identity.error());
  ActingAs acting;
  acting.own_uid_ = static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
  acting.own_gid_ = static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1)));
  for (gid_t g : ThreadGroups()) acting.own_groups_.push_back(g);
  // From here on the destructor puts back whatever was changed.
  acting.active_ = true;
  // Groups and gid first: once the fsuid is no longer root's, changing them may be refused.
  if (auto set = SetGroups(identity->groups); !set) return Fail(set.error());
  ::setfsgid(identity->gid);
  ::setfsuid(identity->uid);
  if (!FsGidIs(identity->gid) || !FsUidIs(identity->uid))
    return Fail(Error("act as uid " + std::to_string(caller.uid) + ": the thread's file-system ids did not change"));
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
  ::setfsuid(own_uid_);
  ::setfsgid(own_gid_);
  const std::vector<gid_t> groups(own_groups_.begin(), own_groups_.end());
  (void)SetGroups(groups);
}

}  // namespace qc::platform
