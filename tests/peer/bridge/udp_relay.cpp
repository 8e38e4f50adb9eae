/*
 * Gives each client address a connected socket of its own and forwards datagrams both ways through
 * it. flows_ joins the two directions: fromClients finds or creates a flow by the sender's
 * address, and fromServer answers to the address stored there. Pump serves the server side first,
 * then the clients, and drops idle flows even when the poll brought nothing.
 */
#include "udp_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace qc::peer {
namespace {

constexpr size_t kMaxFlows = 64;
constexpr auto kIdleFlow = std::chrono::minutes(5);
constexpr int kBurst = 64;  // datagrams handled per wake-up, so one busy flow cannot starve the loop

uint64_t keyOf(const sockaddr_in& a) {
  // The 32-bit address sits above the 16-bit port, so two clients cannot share a key. Byte order
  // is irrelevant, as keys are just compared.
  return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

}  // namespace

UdpRelay::UdpRelay(int outer, uint16_t inner_port) : outer_(outer), inner_address_(InnerAddress(inner_port)) {}

UdpRelay::~UdpRelay() {
  for (auto& [key, flow] : flows_) close(flow.inner);
  close(outer_);
}

void UdpRelay::Pump(int timeout_ms) {
  std::vector<pollfd> fds{{outer_, POLLIN, 0}};
  std::vector<uint64_t> keys;
  for (const auto& [key, flow] : flows_) {
    fds.push_back({flow.inner, POLLIN, 0});
    // fds[0] is the outer socket, so keys[0] goes with fds[1].
    keys.push_back(key);
  }
  if (poll(fds.data(), fds.size(), timeout_ms) > 0) {
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) fromServer(keys[i - 1]);
    }
    if (fds[0].revents != 0) fromClients();
  }
  dropIdleFlows();
}

void UdpRelay::fromClients() {
  std::array<char, 65536> buffer;
  for (int n = 0; n < kBurst; ++n) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    ssize_t got = recvfrom(outer_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&client), &length);
    // Zero is an empty datagram and is forwarded, not an end of stream as in TCP.
    if (got < 0) return;
    auto key = keyOf(client);
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      // At the limit the datagram has been read and is dropped, so known flows queued behind it
      // are still served.
      if (flows_.size() >= kMaxFlows) continue;
      // Opened now, after the move, so this socket lives in the private namespace.
      int inner = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (inner < 0) continue;
      // Connecting fixes the destination for send and makes the socket accept datagrams from the
      // server's address alone.
      if (connect(inner, reinterpret_cast<const sockaddr*>(&inner_address_), sizeof inner_address_) != 0) {
        close(inner);
        continue;
      }
      it = flows_.emplace(key, Flow{inner, client, {}}).first;
    }
    it->second.last_used = std::chrono::steady_clock::now();
    // While the server is down this fails with ECONNREFUSED; the client simply retries.
    send(it->second.inner, buffer.data(), static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void UdpRelay::fromServer(uint64_t key) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return;
  std::array<char, 65536> buffer;
  for (int n = 0; n < kBurst; ++n) {
    ssize_t got = recv(it->second.inner, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == ECONNREFUSED) continue;  // reading clears the pending error; more may follow
      return;
    }
    // Traffic in either direction keeps the flow from going idle.
    it->second.last_used = std::chrono::steady_clock::now();
    sendto(outer_, buffer.data(), static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&it->second.client), sizeof it->second.client);
  }
}

void UdpRelay::dropIdleFlows() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second.last_used > kIdleFlow) {
      close(it->second.inner);
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qc::peer
