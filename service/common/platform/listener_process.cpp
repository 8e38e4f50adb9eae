#include "common/platform/listener_process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qc::platform {

std::string ListenerText(const ListenerProcess& listener) {
  if (listener.pid == 0) return fmt::format("a socket of account {} that no process holds", listener.account);
  return fmt::format("process {} ({}, account {})", listener.pid, listener.executable, listener.account);
}

std::string ListenersText(const TcpEndpoint& endpoint) {
  auto listeners = FindListeners(endpoint);
  // A failed lookup gives the same empty string as a port without listeners, so a caller cannot
  // tell the two apart.
  if (!listeners) return {};
  std::vector<std::string> texts;
  for (const ListenerProcess& listener : *listeners) texts.push_back(ListenerText(listener));
  return fmt::format("{}", fmt::join(texts, "; "));
}

std::string HeldBy(const TcpEndpoint& endpoint) {
  const std::string holders = ListenersText(endpoint);
  return holders.empty() ? std::string() : " by " + holders;
}

}  // namespace qc::platform
