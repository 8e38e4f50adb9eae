// What knowing the caller costs per new connection.
//
// Part 1, the lookup alone: a child process (root, then nobody) opens connections to a loopback
// listener one at a time; for each accepted one we time platform::FindPeerProcess, next to the
// plain accept of the same connection and to a full loopback connect + accept done in-process.
//
// Part 2, through the server: one GET on a new connection each time (connect, request, answer,
// close) against a Server without and with identify_peers, rounds interleaved, from a client
// running as nobody (its programs are looked up) and from one running as root (its account
// decides).
//
// Part 3, what a refusal costs the server: the account lookup that refuses another account, and
// the worst case of a console user's connection: its socket parked in a local socket's message,
// held by no process, so every process of the account is read (with 200 of them, 20 descriptors
// each, standing in for a desktop session).
//
// Part 4, one account's flood against another's request: a child running as nobody keeps 15,000
// connections in flight (closed by the server as they come, opened again at once), then holds
// 4,200 idle ones; meanwhile root times GETs on new connections, next to the same without flood.
//
//   peer_lookup_bench [connections per round, default 300] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "common/http/server.h"
#include "common/platform/peer_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double mean, median, p99;
};

Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  return {mean, v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void Row(const std::string& name, const std::vector<double>& samples, double base_median = 0) {
  const Summary s = Summarize(samples);
  std::string ratio = base_median > 0 ? fmt::format("{:8.2f}x", s.median / base_median) : "         ";
  fmt::print("  {:<44} {:9.1f} {:9.1f} {:9.1f} {}\n", name, s.mean, s.median, s.p99, ratio);
}

int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

qc::platform::TcpEndpoint End(int fd, bool local) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (local) ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  else ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

size_t ProcessCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) ++n;
  }
  return n;
}

// The child connects `count` times as `uid`, one connection at a time like a client: each is
// held until the parent has accepted and looked it up.
struct LookupSamples {
  std::vector<double> accept, lookup;
  int failures = 0;
};

void LookupRound(uid_t uid, int count, LookupSamples& out) {
  uint16_t port = 0;
  const int listener = Listen(port);
  int ready[2], next[2];
  if (::pipe(ready) != 0 || ::pipe(next) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(next[1]);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    char byte = 'c';
    for (int i = 0; i < count; ++i) {
      const int fd = Connect(port);
      if (::write(ready[1], &byte, 1) != 1 || ::read(next[0], &byte, 1) != 1) ::_exit(1);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(next[0]);
  char byte = 'n';
  for (int i = 0; i < count; ++i) {
    if (::read(ready[0], &byte, 1) != 1) break;
    const auto t0 = Clock::now();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    out.accept.push_back(Micros(Clock::now() - t0));
    const auto local = End(fd, true), remote = End(fd, false);
    const auto t1 = Clock::now();
    auto peer = qc::platform::FindPeerProcess(local, remote);
    out.lookup.push_back(Micros(Clock::now() - t1));
    if (!peer || peer->pid != static_cast<uint32_t>(child)) ++out.failures;
    ::close(fd);
    (void)!::write(next[1], &byte, 1);
  }
  ::close(ready[0]);
  ::close(next[1]);
  ::waitpid(child, nullptr, 0);
  ::close(listener);
}

// One GET on a new connection; microseconds from connect to the whole answer.
double NewConnectionRequest(uint16_t port) {
  static const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  (void)!::write(fd, request.data(), request.size());
  char buffer[1024];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  return Micros(Clock::now() - t0);
}

// Children of `uid` that each hold `descriptors` open descriptors and sleep until killed.
std::vector<pid_t> SleepingProcesses(uid_t uid, int count, int descriptors) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      for (int d = 0; d < descriptors; ++d) (void)!::dup(0);
      ::pause();
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  return pids;
}

void EndAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// A connection of `uid` whose socket sits in a local socket's message, held by no process; the
// child parks it and waits to be killed.
struct Parked {
  pid_t child = -1;
  int accepted = -1;
};

Parked ParkConnection(int listener, uint16_t port, uid_t uid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::exit(1);
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int fd = Connect(port);
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    (void)!::sendmsg(pair[0], &message, 0);
    ::close(fd);
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(pair[0]);
  ::close(pair[1]);  // the message stays in the child's end
  return {child, ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
}

void RefusalCost(int count) {
  constexpr uid_t kNobody = 65534;
  uint16_t port = 0;
  const int listener = Listen(port);
  const auto desktop = SleepingProcesses(kNobody, 200, 20);
  const Parked parked = ParkConnection(listener, port, kNobody);
  const auto local = End(parked.accepted, true), remote = End(parked.accepted, false);
  std::vector<double> account, scan;
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto peer = qc::platform::FindPeerAccount(local, remote);
    account.push_back(Micros(Clock::now() - t0));
    if (!peer || peer->uid != kNobody) ++wrong;
    if (!peer) continue;
    const auto t1 = Clock::now();
    auto holders = qc::platform::FindPeerHolders(*peer, 16384);
    scan.push_back(Micros(Clock::now() - t1));
    if (holders) ++wrong;
  }
  fmt::print("\n  {:<44} {:>9} {:>9} {:>9}\n", "a refusal's lookup, microseconds", "mean", "median", "p99");
  Row("account of the socket (another account: refused)", account);
  Row("console user, parked socket: all 200 processes", scan);
  if (wrong) fmt::print("  ({} lookups did not answer as expected)\n", wrong);
  ::kill(parked.child, SIGKILL);
  ::waitpid(parked.child, nullptr, 0);
  ::close(parked.accepted);
  EndAll(desktop);
  ::close(listener);
}

// A child of nobody keeping `in_flight` connects going (each closed by the server is opened
// again), or holding `idle` connections, until killed.
pid_t Flooder(uint16_t port, int in_flight, int idle) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const rlimit files{static_cast<rlim_t>(in_flight + idle + 64), static_cast<rlim_t>(in_flight + idle + 64)};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < idle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (in_flight == 0) ::pause();
  std::vector<pollfd> fds(static_cast<size_t>(in_flight));
  auto open_one = [&](pollfd& p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)!::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    p.events = POLLIN;
  };
  for (auto& p : fds) open_one(p);
  for (;;) {
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      ::close(p.fd);  // answered or closed: the next one goes out
      open_one(p);
    }
  }
}

void Flood(const qc::http::Engine& engine) {
  qc::http::ServerOptions options{.port = 0, .identify_peers = true};
  options.may_call = [](const qc::platform::PeerProcess&) -> qc::Status { return qc::Fail("not the console user"); };
  qc::http::Server server(engine, options);
  if (!server.Listen()) return;
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  auto sample = [&](int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      times.push_back(NewConnectionRequest(server.bound_port()) / 1000.0);
      ::usleep(5000);
    }
    return times;
  };
  fmt::print("\n  {:<44} {:>9} {:>9} {:>9}\n", "root's GET on a new connection, ms", "mean", "median", "p99");
  Row("no flood", sample(200));
  pid_t flooder = Flooder(server.bound_port(), 15000, 0);
  ::sleep(2);
  const auto in_flight = sample(200);
  ::kill(flooder, SIGKILL);
  ::waitpid(flooder, nullptr, 0);
  Row("nobody keeps 15,000 connects in flight", in_flight);
  fmt::print("  {:<44} {:9.1f}\n", "  max", *std::max_element(in_flight.begin(), in_flight.end()));
  flooder = Flooder(server.bound_port(), 0, 4200);
  ::sleep(2);
  const auto idle = sample(200);
  ::kill(flooder, SIGKILL);
  ::waitpid(flooder, nullptr, 0);
  Row("nobody holds 4,200 idle connections", idle);
  fmt::print("  {:<44} {:9.1f}\n", "  max", *std::max_element(idle.begin(), idle.end()));
  server.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  fmt::print("{} processes on the machine, {} connections x {} rounds\n\n", ProcessCount(), count, rounds);
  fmt::print("  {:<44} {:>9} {:>9} {:>9} {:>9}\n", "microseconds per connection", "mean", "median", "p99",
             "vs accept");

  // Part 1.
  std::vector<double> handshakes;
  LookupSamples root, nobody;
  for (int r = 0; r < rounds; ++r) {
    uint16_t port = 0;
    const int listener = Listen(port);
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      const int client = Connect(port);
      const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      handshakes.push_back(Micros(Clock::now() - t0));
      ::close(client);
      ::close(server);
    }
    ::close(listener);
    LookupRound(0, count, root);
    LookupRound(65534, count, nobody);
  }
  const double accept_median = Summarize(root.accept).median;
  Row("accept() of a queued connection", root.accept, accept_median);
  Row("loopback connect + accept", handshakes, accept_median);
  Row("FindPeerProcess, peer runs as root", root.lookup, accept_median);
  Row("FindPeerProcess, peer runs as nobody", nobody.lookup, accept_median);
  if (root.failures + nobody.failures > 0)
    fmt::print("  ({} lookups did not find the child)\n", root.failures + nobody.failures);

  // Part 2.
  qc::http::Engine engine;
  engine.Group("/").GET("/x", [](qc::http::Context& c) { c.Write(200, "text/plain", "x"); }, qc::http::Runs::kInline);
  qc::http::Server plain(engine, {.port = 0});
  qc::http::ServerOptions identifying_options{.port = 0, .identify_peers = true};
  identifying_options.lookups_per_second_per_account = 1e9;  // the lookup's cost, not its rate limit
  qc::http::Server identifying(engine, identifying_options);
  if (!plain.Listen() || !identifying.Listen()) return 1;
  auto serve_plain = std::async(std::launch::async, [&] { plain.Serve(); });
  auto serve_identifying = std::async(std::launch::async, [&] { identifying.Serve(); });
  // The client is a child running as nobody, as the desktop UI would be a process of its own: a
  // client in the server's own process would be found only after every other process.
  int results[2];
  if (::pipe(results) != 0) return 1;
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(results[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    for (int i = 0; i < 50; ++i) NewConnectionRequest(plain.bound_port()), NewConnectionRequest(identifying.bound_port());
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < count; ++i) times.push_back(NewConnectionRequest(plain.bound_port()));
      for (int i = 0; i < count; ++i) times.push_back(NewConnectionRequest(identifying.bound_port()));
    }
    (void)!::write(results[1], times.data(), times.size() * sizeof(double));
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<double> times(static_cast<size_t>(rounds) * count * 2);
  size_t got = 0;
  while (got < times.size() * sizeof(double)) {
    const ssize_t n = ::read(results[0], reinterpret_cast<char*>(times.data()) + got, times.size() * sizeof(double) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::waitpid(client, nullptr, 0);
  std::vector<double> without, with;
  for (int r = 0; r < rounds; ++r) {
    const auto* round = times.data() + static_cast<size_t>(r) * count * 2;
    without.insert(without.end(), round, round + count);
    with.insert(with.end(), round + count, round + 2 * count);
  }
  fmt::print("\n  {:<44} {:>9} {:>9} {:>9} {:>9}\n", "GET on a new connection, microseconds", "mean", "median",
             "p99", "vs plain");
  const double plain_median = Summarize(without).median;
  Row("server, peers not identified", without, plain_median);
  Row("server, identify_peers, client nobody", with, plain_median);
  std::vector<double> root_without, root_with;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < count; ++i) root_without.push_back(NewConnectionRequest(plain.bound_port()));
    for (int i = 0; i < count; ++i) root_with.push_back(NewConnectionRequest(identifying.bound_port()));
  }
  Row("server, peers not identified, client root", root_without, plain_median);
  Row("server, identify_peers, client root", root_with, plain_median);
  plain.Shutdown();
  identifying.Shutdown();

  RefusalCost(count);
  Flood(engine);
  return 0;
}
