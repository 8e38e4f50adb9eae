/*
 * Vets a caller in two stages. MayCall judges the account alone, against the console user name
 * that ConsoleUser caches, while CallerCheck runs per request and hands the request's peer to
 * IsAllowedCaller, which looks at the processes holding the socket. Privileged callers pass both
 * before any further test, and a failed IsAllowedCaller gives the reason that Refuse logs.
 */
#include "common/middleware/caller_check.h"

#include <fmt/format.h>

#include "common/middleware/refusal.h"
#include "common/platform/native_path.h"

namespace qc::middleware {

std::string ConsoleUser::Name() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // The flag covers the first call, as a steady clock may start near zero and make the default
  // time look fresh. With 5 seconds, a name asked for at 10 s is reused at 14.9 s and renewed at
  // 15 s. The lock is held during the query, so concurrent callers wait for one answer.
  if (!asked_once_ || now - asked_ >= fresh_for_) {
    name_ = query_();
    asked_ = now;
    asked_once_ = true;
  }
  return name_;
}

Status MayCall(const platform::PeerProcess& account, ConsoleUser& console) {
  if (account.privileged) return {};
  const std::string user = console.Name();
  if (platform::IsAccountOf(account.account, user)) return {};
  return Fail(user.empty() ? "nobody is logged on at the console" : "not the console user");
}

std::function<Status(const platform::PeerProcess&)> MayCallFor(const helpers::UserResolver& users) {
  // Shared because std::function needs a copyable target and the mutex makes ConsoleUser
  // uncopyable; all copies then use one cache.
  auto console = std::make_shared<ConsoleUser>([&users] { return users.ConsoleUserNow(); });
  return [console](const platform::PeerProcess& account) { return MayCall(account, *console); };
}

Status IsAllowedCaller(const platform::PeerProcess& caller, std::string_view install_folder) {
  if (caller.privileged) return {};
  // Without this test an empty list would skip the loop below and be allowed.
  if (caller.holders.empty()) return Fail(fmt::format("account {}: no process holds the connection", caller.account));
  for (const platform::SocketHolder& holder : caller.holders) {
    const std::string who = fmt::format("process {} ({}, account {})", holder.pid, holder.executable, caller.account);
    if (holder.halted) return Fail(who + ": stopped or traced");
    if (!platform::IsInsideFolder(holder.executable, install_folder)) return Fail(fmt::format("{}: outside {}", who, install_folder));
  }
  return {};
}

http::Handler CallerCheck(std::string install_folder) {
  return [folder = std::move(install_folder)](http::Context& c) {
    const auto& peer = c.request().peer;
    // An unset peer means no lookup took place; a set one may still hold the lookup's error,
    // tested next.
    if (!peer) return Refuse(c, "an unidentified process: its connection was not looked up");
    if (!peer->has_value()) return Refuse(c, "an unidentified caller: " + peer->error().text);
    if (auto allowed = IsAllowedCaller(**peer, folder); !allowed) return Refuse(c, allowed.error().text);
    c.Next();
  };
}

std::string AllowedCallerFolder(const helpers::UserResolver& users) {
  auto disk = users.GetSystemDiskName();
  const std::string folder = helpers::InstallFolder(disk ? *disk : helpers::DefaultDiskName);
  return platform::CanonicalPath(platform::NativePath(folder));
}

}  // namespace qc::middleware
