// Client harness of the broadcast benchmark: opens the same number of WebSocket clients to each
// server under test, then, round after round, lets one client of a server send a JSON string and
// times how long it takes until every client of that server has the broadcast back. Rounds
// alternate between the servers (and which one goes first), so drift of the machine touches all
// alike; a round during which any other message arrives (e.g. a periodic state event) is repeated.
//
//   bench_broadcast_client --clients 1000 --rounds 20 --target ours=127.0.0.1:49203/socket/ws
//                          --target node=127.0.0.1:40000/ [--pid ours=1234 --pid node=5678]
//
// The first target is the one measured, the second the reference of the ratios.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shared by all targets: Connect starts up to 64 and each completed connect starts the next, so
// the number in flight never exceeds this.
constexpr size_t kConnectsInFlight = 64;      // handshakes started at once while connecting
constexpr auto kConnectLimit = 120s;          // for all clients of all targets
constexpr auto kRoundLimit = 10s;             // one broadcast to every client
constexpr auto kQuietBeforeRound = 200ms;     // no foreign message for this long before a trigger
constexpr auto kPauseBetweenRounds = 50ms;
// They run as rounds -2 and -1 in main, which drops their times; a failure in one still ends the
// program.
constexpr int kWarmUpRounds = 2;
constexpr int kAttemptsPerRound = 5;          // disturbed attempts are repeated up to this often

struct Options {
  // Per target, not in total: two targets with 1000 clients make 2000 connections.
  size_t clients = 1000;
  int rounds = 20;
  struct Target {
    std::string name, host, port, path;
  };
  std::vector<Target> targets;
  std::vector<std::pair<std::string, std::string>> watched;  // name, pid: memory shown with all clients on
};

struct Client {
  explicit Client(asio::io_context& ioc) : ws(ioc) {}
  // Beast allows one outstanding read and one outstanding write per stream; ReadNext and Round
  // keep to that.
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  size_t target = 0;
  // 0 means none yet, because round_id_ is incremented before its first use and real ids start at
  // 1.
  uint64_t seen_round = 0;  // id of the last round whose message this client received
  bool open = false;
};

// Everything runs on one thread; the main flow advances the io_context until a condition holds.
class Harness {
 public:
  // Call Connect first, then Round and Pause as often as needed. The first failure is final: it
  // ends every later wait at once and Round then returns nullopt.
  explicit Harness(Options options) : options_(std::move(options)) {}

  // Blocks until every client is connected, one of them fails or the limit passes. Prints the
  // reason itself before returning false.
  bool Connect() {
    for (size_t t = 0; t < options_.targets.size(); ++t) {
      tcp::resolver resolver(ioc_);
      beast::error_code ec;
      auto found = resolver.resolve(options_.targets[t].host, options_.targets[t].port, ec);
      if (ec || found.empty()) {
        fmt::print(stderr, "cannot resolve {}: {}\n", options_.targets[t].host, ec.message());
        return false;
      }
      // Only the first resolved address is tried. The index in endpoints_ is the target's index,
      // which StartConnect relies on.
      endpoints_.push_back(*found.begin());
      // Clients are stored target by target, so with 1000 each, target 1 starts at clients_[1000].
      // Round finds its trigger by that arithmetic.
      for (size_t i = 0; i < options_.clients; ++i) {
        // Held by pointer because pending_ and the handlers keep raw Client pointers, which must
        // stay valid while the vector grows.
        clients_.push_back(std::make_unique<Client>(ioc_));
        clients_.back()->target = t;
        pending_.push_back(clients_.back().get());
      }
    }
    const auto deadline = Clock::now() + kConnectLimit;
    while (!pending_.empty() && in_flight_ < kConnectsInFlight) StartConnect();
    RunUntil([&] { return failed_ || connected_ == clients_.size(); }, deadline);
    // Tests the count instead of failed_, so a plain timeout is caught too; failure_ is then empty
    // and only the numbers are printed.
    if (connected_ != clients_.size()) {
      fmt::print(stderr, "connected {} of {} clients{}{}\n", connected_, clients_.size(), failed_ ? ": " : "",
                 failure_);
      return false;
    }
    return true;
  }

  // One timed broadcast from the first client of `target`; nullopt when it did not complete.
  std::optional<double> Round(size_t target) {
    for (int attempt = 0; attempt < kAttemptsPerRound; ++attempt) {
      // Counts repeats over the whole run, warm-up rounds included.
      if (attempt > 0) ++repeated_;
      // Wait for quiet: a server still busy with another broadcast would distort the time.
      const auto quiet_deadline = Clock::now() + 15s;
      // After 15 s without a quiet gap the attempt goes ahead anyway; if the noise continues, it
      // is marked disturbed and uses up one of the five attempts.
      RunUntil([&] { return failed_ || Clock::now() - last_foreign_ >= kQuietBeforeRound; }, quiet_deadline);
      if (failed_) return std::nullopt;

      // A new id for each attempt, not just each round: a late copy from an abandoned attempt then
      // has a different text and cannot be counted for this one.
      ++round_id_;
      round_target_ = target;
      received_ = 0;
      disturbed_ = false;
      token_ = fmt::format("bench round {} target {}", round_id_, target);
      // The broadcast must come back as the JSON string plus a newline, although the trigger sends
      // none. The comparison is exact, so any other form counts as a foreign message.
      expected_ = fmt::format("\"{}\"\n", token_);
      // The sender is also a receiver: its own copy is among the receipts the round waits for.
      Client& trigger = *clients_[target * options_.clients];
      // asio::buffer does not own its memory. The handler's copy of this pointer keeps the text
      // alive until the write ends, even if Round has already returned.
      auto text = std::make_shared<std::string>(fmt::format("\"{}\"", token_));
      auto written = std::make_shared<bool>(false);  // the handler may outlive a failed round
      const auto start = Clock::now();
      trigger.ws.text(true);
      trigger.ws.async_write(asio::buffer(*text), [this, text, written](beast::error_code ec, size_t) {
        *written = true;
        if (ec) Fail(fmt::format("trigger write: {}", ec.message()));
      });
      // Waits for the write as well as the receipts, since the next round may start another write
      // on this stream only after this one has finished.
      RunUntil([&] { return failed_ || (*written && received_ == options_.clients); }, start + kRoundLimit);
      // From here on a message only restarts the quiet period and no longer disturbs a round.
      round_target_.reset();
      if (failed_) return std::nullopt;
      if (received_ != options_.clients) {
        Fail(fmt::format("round {}: {} of {} clients received the broadcast within {} s", round_id_, received_,
                         options_.clients, kRoundLimit.count()));
        return std::nullopt;
      }
      if (disturbed_) continue;
      // Uses the time stamped in the read handler, so the wait's own polling adds nothing to the
      // result.
      return std::chrono::duration<double, std::milli>(last_receipt_ - start).count();
    }
    Fail(fmt::format("every attempt of a round was disturbed by other messages"));
    return std::nullopt;
  }

  // Keeps the io_context running instead of sleeping, so messages that arrive in between are read
  // and stamped now, not at the start of the next round.
  void Pause(Clock::duration d) {
    const auto until = Clock::now() + d;
    RunUntil([&] { return failed_ || Clock::now() >= until; }, until);
  }

  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  int repeated() const { return repeated_; }

 private:
  // Does not say whether the condition or the deadline ended it, so callers check their state
  // again afterwards.
  template <class Done>
  void RunUntil(Done done, Clock::time_point deadline) {
    while (!done() && Clock::now() < deadline) {
      // Runs at most one handler before the condition is tested again. The 10 ms cap is for
      // conditions that depend on time alone, which no handler would wake: with 25 ms left it
      // waits at most 10, 10 and then about 5 ms.
      ioc_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<Clock::duration>(deadline - Clock::now(), 10ms)));
    }
  }

  // Keeps the first error only; later ones are often just its consequences.
  void Fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(text);
  }

  // pending_ must not be empty; both callers check that and the limit first.
  void StartConnect() {
    Client* c = pending_.front();
    pending_.pop_front();
    ++in_flight_;
    // The handlers keep this reference, which is valid because options_ is not changed after
    // construction.
    const auto& target = options_.targets[c->target];
    // One limit for connect and handshake together, as it is not renewed between them.
    beast::get_lowest_layer(c->ws).expires_after(30s);
    beast::get_lowest_layer(c->ws).async_connect(endpoints_[c->target], [this, c, &target](beast::error_code ec) {
      if (ec) return ConnectDone(c, fmt::format("connect to {}: {}", target.name, ec.message()));
      // Without this, Nagle's algorithm could hold back small frames and distort the times.
      beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true));
      // The decorator is applied while the upgrade request is built, so it has to be set before
      // the handshake starts.
      c->ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(beast::http::field::origin, "http://127.0.0.1"); }));
      c->ws.async_handshake(target.host + ":" + target.port, target.path, [this, c, &target](beast::error_code hs) {
        if (hs) return ConnectDone(c, fmt::format("handshake with {}: {}", target.name, hs.message()));
        ConnectDone(c, "");
      });
    });
  }

  // An empty error means success. The slot is freed either way, but after a failure no further
  // client is started.
  void ConnectDone(Client* c, std::string error) {
    --in_flight_;
    if (!error.empty()) return Fail(std::move(error));
    // Lifts the 30 s limit, which would otherwise end the read of a client that waits longer than
    // that for a message.
    beast::get_lowest_layer(c->ws).expires_never();
    c->open = true;
    ++connected_;
    ReadNext(c);
    while (!pending_.empty() && in_flight_ < kConnectsInFlight) StartConnect();
  }

  // Each handler starts the next read, so a connected client has one read pending. A read error
  // ends this chain and fails the whole run, because a round needs every client.
  void ReadNext(Client* c) {
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, size_t) {
      if (ec) {
        c->open = false;
        return Fail(fmt::format("a client of {} lost its connection: {}", options_.targets[c->target].name,
                                ec.message()));
      }
      // Taken before the message is copied and compared, so that work stays out of the measured
      // time.
      const auto now = Clock::now();
      const std::string text = beast::buffers_to_string(c->buffer.data());
      // async_read appends to the buffer; without this the next message would be joined to the old
      // one and match nothing.
      c->buffer.consume(c->buffer.size());
      const bool ours = round_target_ && c->target == *round_target_ && text == expected_;
      // A second copy of the right message takes neither branch: it is not counted again and does
      // not disturb the round.
      if (ours && c->seen_round != round_id_) {
        c->seen_round = round_id_;
        ++received_;
        last_receipt_ = now;
      } else if (!ours) {
        last_foreign_ = now;
        if (round_target_) disturbed_ = true;
      }
      ReadNext(c);
    });
  }

  Options options_;
  // Declared before clients_ and therefore destroyed after them, since the streams refer to it.
  asio::io_context ioc_;
  std::vector<tcp::endpoint> endpoints_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::deque<Client*> pending_;
  size_t in_flight_ = 0;
  size_t connected_ = 0;

  uint64_t round_id_ = 0;
  // Empty between rounds; the read handler takes a value here as the sign that a round is being
  // timed.
  std::optional<size_t> round_target_;
  std::string token_, expected_;
  size_t received_ = 0;
  bool disturbed_ = false;
  Clock::time_point last_receipt_{};
  Clock::time_point last_foreign_{};
  int repeated_ = 0;

  bool failed_ = false;
  std::string failure_;
};

std::optional<Options::Target> ParseTarget(const std::string& text) {
  // NAME=HOST:PORT/PATH
  const size_t eq = text.find('=');
  const size_t colon = text.find(':', eq == std::string::npos ? 0 : eq);
  if (eq == std::string::npos || colon == std::string::npos) return std::nullopt;
  const size_t slash = text.find('/', colon);
  Options::Target t;
  t.name = text.substr(0, eq);
  t.host = text.substr(eq + 1, colon - eq - 1);
  t.port = text.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
  t.path = slash == std::string::npos ? "/" : text.substr(slash);
  if (t.name.empty() || t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a lone last argument leads to the usage text.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--clients") options.clients = std::strtoul(value.c_str(), nullptr, 10);
    else if (arg == "--rounds") options.rounds = std::atoi(value.c_str());
    else if (arg == "--target") {
      auto t = ParseTarget(value);
      if (!t) return std::nullopt;
      options.targets.push_back(*t);
    } else if (arg == "--pid") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return std::nullopt;
      options.watched.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else return std::nullopt;
  }
  // Also catches values that are not numbers, which were read as 0. Exactly two targets are needed
  // because main compares times[0] with times[1].
  if (options.clients == 0 || options.rounds <= 0 || options.targets.size() != 2) return std::nullopt;
  return options;
}

// Every client is one descriptor; the default soft limit of 1024 is too small.
bool RaiseOpenFileLimit(size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  // An unprivileged process cannot go above the hard limit, so only the soft one is raised.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// "VmRSS 12.3 MiB, 45 threads" from /proc/<pid>/status.
std::string MemoryOf(const std::string& pid) {
  // For a process that does not exist the open fails, the loop reads nothing and rss_kib stays -1.
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  double rss_kib = -1;
  long threads = -1;
  while (std::getline(in, line)) {
    // 6 is the length of "VmRSS:"; strtod skips the blanks after it and stops at the unit.
    if (line.starts_with("VmRSS:")) rss_kib = std::strtod(line.c_str() + 6, nullptr);
    if (line.starts_with("Threads:")) threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  if (rss_kib < 0) return "not running";
  return fmt::format("VmRSS {:.1f} MiB, {} threads", rss_kib / 1024, threads);
}

// Interpolates between neighbours and needs at least one value. With 20 values and p = 0.9, at is
// 17.1: the result lies a tenth of the way from values[17] to values[18].
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs("usage: bench_broadcast_client [--clients N] [--rounds N] --target NAME=HOST:PORT/PATH "
               "--target NAME=HOST:PORT/PATH [--pid NAME=PID]...\n",
               stderr);
    return 2;
  }
  // The extra 64 leave room for descriptors other than the clients: 2 x 1000 clients ask for 2064.
  if (!RaiseOpenFileLimit(options->clients * options->targets.size() + 64)) {
    fmt::print(stderr, "cannot raise the open-file limit to {}\n", options->clients * options->targets.size() + 64);
    return 1;
  }
  Harness harness(*options);
  const auto connect_start = Clock::now();
  if (!harness.Connect()) return 1;
  fmt::print("connected {} clients to each of {} and {} in {:.1f} s\n", options->clients, options->targets[0].name,
             options->targets[1].name, std::chrono::duration<double>(Clock::now() - connect_start).count());

  std::vector<std::vector<double>> times(options->targets.size());
  for (int round = -kWarmUpRounds; round < options->rounds; ++round) {
    for (size_t k = 0; k < options->targets.size(); ++k) {
      // In C++ -1 % 2 is -1, not 0, so the warm-up rounds alternate as well: -2 starts with target
      // 0, -1 with target 1.
      const size_t target = (round % 2 == 0) ? k : options->targets.size() - 1 - k;  // alternate who goes first
      auto ms = harness.Round(target);
      if (!ms) {
        fmt::print(stderr, "round failed: {}\n", harness.failure());
        return 1;
      }
      if (round >= 0) times[target].push_back(*ms);
      harness.Pause(kPauseBetweenRounds);
    }
  }

  fmt::print("\nbroadcast to {} clients, time from the trigger to the last receipt, {} rounds each "
             "({} repeated for other traffic)\n",
             options->clients, options->rounds, harness.repeated());
  fmt::print("{:<10} {:>10} {:>10} {:>10} {:>10}\n", "server", "min ms", "median ms", "p90 ms", "max ms");
  for (size_t t = 0; t < options->targets.size(); ++t) {
    const auto& v = times[t];
    fmt::print("{:<10} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f}\n", options->targets[t].name,
               *std::min_element(v.begin(), v.end()), Percentile(v, 0.5), Percentile(v, 0.9),
               *std::max_element(v.begin(), v.end()));
  }
  // The harness is still alive here, so its connections still count in the servers' memory.
  for (const auto& [name, pid] : options->watched) {
    fmt::print("{} with all clients connected: {}\n", name, MemoryOf(pid));
  }
  // Below 1 the first target is faster: 3 ms against 6 ms prints 0.50. The result does not affect
  // the exit code.
  const double ours = Percentile(times[0], 0.5);
  const double reference = Percentile(times[1], 0.5);
  fmt::print("ratio of medians {}/{}: {:.2f} (target: at most 0.60)\n", options->targets[0].name,
             options->targets[1].name, ours / reference);
  return 0;
}
