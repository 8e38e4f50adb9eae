/*
 * Relays TCP streams within one loop: each Pump polls the listener and both sockets of each pair,
 * copies at most one buffer from each ready side, sweeps out the pairs that ended and then accepts
 * one client. A pair marked closed keeps its descriptors until the sweep, so pairs_ and the poll
 * list stay in step during the loop.
 */
#include "tcp_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qc::peer {
namespace {

constexpr size_t kMaxPairs = 32;

// A peer that stops reading must not stall the relay for long.
void limitSendTime(int fd) {
  // A send blocked for two seconds fails, sendAll returns false and copy marks the pair closed.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int listener, uint16_t inner_port) : listener_(listener), inner_address_(InnerAddress(inner_port)) {}

TcpRelay::~TcpRelay() {
  for (auto& pair : pairs_) {
    close(pair.client);
    close(pair.server);
  }
  close(listener_);
}

void TcpRelay::Pump(int timeout_ms) {
  std::vector<pollfd> fds{{listener_, POLLIN, 0}};
  for (const auto& pair : pairs_) {
    fds.push_back({pair.client, POLLIN, 0});
    fds.push_back({pair.server, POLLIN, 0});
  }
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  // The listener is entry 0, so pair 0 has entries 1 and 2, and pair 1 has 3 and 4.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (fds[1 + 2 * i].revents != 0) copy(pairs_[i], true);
    if (fds[2 + 2 * i].revents != 0 && !pairs_[i].closed) copy(pairs_[i], false);
  }
  std::erase_if(pairs_, [](const Pair& pair) {
    if (!pair.closed) return false;
    close(pair.client);
    close(pair.server);
    return true;
  });
  // Comes last because a new pair has no entry in fds, and the sweep may have made room under
  // kMaxPairs.
  if (fds[0].revents != 0) acceptClient();
}

void TcpRelay::acceptClient() {
  int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  if (pairs_.size() >= kMaxPairs) {
    close(client);
    return;
  }
  // Opened after the move, so this socket lives in the private namespace. With no server
  // there the client's connection is closed at once and it retries.
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 ||
      connect(server, reinterpret_cast<const sockaddr*>(&inner_address_), sizeof inner_address_) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  limitSendTime(client);
  limitSendTime(server);
  pairs_.push_back({client, server, false});
}

void TcpRelay::copy(Pair& pair, bool from_client) {
  int from = from_client ? pair.client : pair.server;
  int to = from_client ? pair.server : pair.client;
  std::array<char, 65536> buffer;
  // The sockets are blocking, so without MSG_DONTWAIT a wake-up with no data behind it would hang
  // the relay. EAGAIN leaves the pair open.
  ssize_t got = recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
      (got > 0 && !sendAll(to, buffer.data(), static_cast<size_t>(got)))) {
    pair.closed = true;
  }
}

}  // namespace qc::peer
