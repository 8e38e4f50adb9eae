/*
 * Runs a small TCP server on a background thread while tests steer it from their own. Serve polls
 * the wake pipe, the listeners and the current client; AcceptFrom and ReadFromClient record what
 * arrives under mutex_ and notify changed_, on which the waiting methods sleep. While the thread
 * runs, it alone closes or replaces client_: Send works on a duplicate and CloseClient just shuts
 * the connection down. The destructor joins the thread before it closes descriptors.
 */
#include "support/fake_management_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qc::testing {

namespace {

// Every address "localhost" has, so the monitor finds us whichever it tries first.
Result<std::vector<int>> ListenOnLocalhost(uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list); rc != 0)
    return Fail(fmt::format("lookup localhost: {}", ::gai_strerror(rc)));
  std::vector<int> fds;
  std::string error;
  // Either each address is taken or none is: the first failure ends the loop, and the sockets
  // opened so far are closed below.
  for (addrinfo* ai = list; ai && error.empty(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = fmt::format("socket: {}", std::strerror(errno));
      break;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket off IPv4, so both families can hold a listener on the same port.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
      // The message is built before close, which may overwrite errno.
      error = fmt::format("listen on localhost:{} ({}): {}", port, ai->ai_family == AF_INET6 ? "IPv6" : "IPv4",
                          std::strerror(errno));
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  ::freeaddrinfo(list);
  if (error.empty() && fds.empty()) error = "localhost has no address";
  if (!error.empty()) {
    for (int fd : fds) ::close(fd);
    return Fail(error);
  }
  return fds;
}

}  // namespace

Result<std::unique_ptr<FakeManagementServer>> FakeManagementServer::Start(uint16_t port, Greeting greeting) {
  auto listeners = ListenOnLocalhost(port);
  if (!listeners) return std::unexpected(listeners.error());
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<FakeManagementServer> server(new FakeManagementServer());
  server->greeting_ = greeting;
  server->listeners_ = std::move(*listeners);
  // On failure the destructor runs with wake_ still at -1 and no thread to join, and closes just
  // the listeners.
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  // Started last, because the thread reads listeners_ and wake_ without the lock; they must not
  // change from here on.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

FakeManagementServer::~FakeManagementServer() {
  // The byte makes wake_[0] readable, so a sleeping poll returns at once and Serve ends.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : listeners_) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (client_ >= 0) ::close(client_);
}

void FakeManagementServer::Serve() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 1; i <= listeners_.size(); ++i)
      if (fds[i].revents & POLLIN) AcceptFrom(fds[i].fd);
    // The client, if there was one, is the last entry: with two listeners that makes 4 entries
    // against 3. If AcceptFrom has just replaced it, the event belonged to the old client, and the
    // non-blocking read of the new one simply finds nothing.
    if (fds.size() > listeners_.size() + 1 && fds.back().revents) ReadFromClient();
  }
}

void FakeManagementServer::AcceptFrom(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  if (client_ >= 0) ::close(client_);  // one client at a time: a newer one replaces the older
  client_ = fd;
  // Half a line from the previous client must not be joined to the first line of this one.
  partial_.clear();
  ++accepted_;
  awaitingPassword_ = greeting_ == Greeting::kPasswordPrompt;
  if (awaitingPassword_) (void)::send(fd, kPrompt.data(), kPrompt.size(), MSG_NOSIGNAL);
  changed_.notify_all();
}

void FakeManagementServer::ReadFromClient() {
  std::lock_guard lock(mutex_);
  if (client_ < 0) return;
  char buf[4096];
  ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    ::close(client_);
    client_ = -1;
    changed_.notify_all();
    return;
  }
  partial_.append(buf, static_cast<size_t>(n));
  // One read may hold several lines or part of one: "state\r\nlog on\nho" yields "state" and "log
  // on" and leaves "ho" in partial_ for the next read.
  for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    std::string line = partial_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    partial_.erase(0, nl + 1);
    // exchange reads and clears the flag together, so one line per prompted connection counts as
    // the password and later ones go to received_.
    if (std::exchange(awaitingPassword_, false)) {
      passwords_.push_back(std::move(line));
      static constexpr std::string_view kAccepted = "SUCCESS: password is correct\r\n";
      (void)::send(client_, kAccepted.data(), kAccepted.size(), MSG_NOSIGNAL);
      continue;
    }
    received_.push_back(std::move(line));
  }
  changed_.notify_all();
}

size_t FakeManagementServer::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool FakeManagementServer::WaitForClient(size_t nth, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count must match exactly: once a second connection is accepted, waiting for the first runs
  // to the limit and returns false.
  return changed_.wait_for(lock, limit, [&] { return accepted_ == nth && client_ >= 0; });
}

Status FakeManagementServer::Send(std::string_view bytes) {
  // A copy of the descriptor, so a long send does not hold the lock the serving thread needs
  // to read what the monitor answers meanwhile.
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (client_ < 0) return Fail("no client");
    // If the serving thread closes client_ meanwhile, this duplicate stays valid and its number
    // cannot pass to another connection.
    fd = ::fcntl(client_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(fmt::format("dup: {}", std::strerror(errno)));
  }
  Status sent;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sent = Fail(fmt::format("send: {}", std::strerror(errno)));
      break;
    }
    // send may take part of the bytes, so the loop continues from where it stopped.
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return sent;
}

std::vector<std::string> FakeManagementServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> FakeManagementServer::Passwords() const {
  std::lock_guard lock(mutex_);
  return passwords_;
}

// The caller must hold mutex_. Locking it here again would deadlock, as it is not recursive.
size_t FakeManagementServer::CountLocked(std::string_view line) const {
  return static_cast<size_t>(std::count(received_.begin(), received_.end(), line));
}

bool FakeManagementServer::WaitForLine(std::string_view line, size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // received_ is kept across clients, so a line already seen once needs times = 2 to wait for its
  // next arrival.
  return changed_.wait_for(lock, limit, [&] { return CountLocked(line) >= times; });
}

void FakeManagementServer::CloseClient() {
  std::lock_guard lock(mutex_);
  // The serving thread sees the end and closes the descriptor; shutting down here reaches the
  // monitor at once.
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

}  // namespace qc::testing
