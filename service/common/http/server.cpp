// HTTP on Beast; with websocket_session.cpp the only translation units of the product that
// include Beast and Asio (they are slow to compile).
//
// Threads: a few I/O threads, each running a loop (an io_context) of its own, and the worker pool;
// Serve() runs the first loop on its calling thread and starts the others. The listener hands the
// connections to the loops in turn; a connection is served by the one thread of its loop only, so
// nothing of it needs a strand or a lock. A session object feeds what it reads to Beast's request
// parser and writes answers at once when the socket takes them; one timer per connection keeps
// the limits (`read_timeout` per request, `idle_timeout` between keep-alive requests,
// `write_timeout` per answer).
// A request whose route runs inline is handled on the I/O thread that read it; any other runs at
// once on a thread of the worker pool (503 when all the cap's threads are busy) and its answer
// is written back on the session's loop. A WebSocket upgrade
// hands the socket, loop and all, to websocket_session.cpp.
#include "common/http/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/event_throttle.h"
#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/http/account_gate.h"
#include "common/http/server_text.h"
#include "common/http/status_text.h"
#include "common/http/url.h"
#include "common/http/websocket_frames.h"
#include "common/http/websocket_session.h"
#include "common/http/moving_deadline.h"
#include "common/http/worker_pool.h"
#include "common/platform/peer_process.h"
#include "common/platform/process_limits.h"

namespace qc::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using detail::ConnectionSlot;
using detail::ErrorText;
using detail::IsTokenName;
using detail::AppendOneLine;
using detail::OneLine;
using helpers::logger;

constexpr auto kDrainLimit = std::chrono::milliseconds(500);  // reading leftovers before closing after an error answer
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr int kShedPerRetry = 64;  // pending connections closed per retry while out of descriptors
constexpr size_t kSpreadAbove = 32;  // connections on the first I/O loop before others take new ones

thread_local asio::io_context* running_loop = nullptr;  // the I/O loop this thread runs, if any

using text::EqualFold;

// Formatted once per second per thread: the formatting costs more than the rest of a small answer.
const std::string& HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    text = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc);
    cached = now;
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string TrimBlanks(std::string_view text) { return std::string(text::Trim(text, text::kBlanks)); }

// What every session of one server shares. Sessions may outlive the server object (their
// handlers may still be queued); what they use lives here.
struct Shared {
  Shared(const Engine& e, ServerOptions o) : engine(&e), options(std::move(o)) {}
  const Engine* engine;
  const ServerOptions options;
  std::shared_ptr<WorkerPool> workers;
  // One thread for the peer lookups (identify_peers) that cannot be answered cheaply on the I/O
  // thread: they read /proc or system tables, and must not wait behind blocking handlers.
  std::shared_ptr<WorkerPool> lookups;
  std::shared_ptr<std::atomic<size_t>> active = std::make_shared<std::atomic<size_t>>(0);
  AccountGate gate{options.max_connections_per_account, options.lookups_per_second_per_account};
  EventThrottle over_cap{std::chrono::minutes(1)};  // one log entry per account and minute
  // Our end of every connection when the listener is bound to one address (not "any"): set by
  // Listen, before any connection.
  std::optional<platform::TcpEndpoint> local_end;
};

bool ExpectsContinue(const bhttp::request_parser<bhttp::string_body>& parser) {
  auto expect = parser.get().find(bhttp::field::expect);
  return expect != parser.get().end() && EqualFold(expect->value(), "100-continue");
}

// The answer as it goes on the wire, in one piece: one buffer to send, and none of the field
// containers and buffer sequences of Beast's serializer. Fields go out in the handler's order,
// then Date, Content-Length and Connection, as Beast's message would put them. Written into
// `wire`, whose capacity a connection keeps from one answer to the next.
void SerializeResponse(const Response& out, std::string_view method, unsigned version, bool& close_after,
                       std::string& wire) {
  int status = out.status == 0 ? 200 : out.status;
  if (status < 100 || status > 999) status = 500;
  wire.clear();
  wire.reserve(256 + out.body.size());
  fmt::format_to(std::back_inserter(wire), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                 std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  bool has_date = false;
  for (const auto& field : out.headers.all()) {
    if (!IsTokenName(field.name) || EqualFold(field.name, "Content-Length") ||
        EqualFold(field.name, "Transfer-Encoding")) {
      continue;  // framing is ours
    }
    if (EqualFold(field.name, "Connection")) {
      if (EqualFold(field.value, "close")) close_after = true;
      continue;
    }
    has_date = has_date || EqualFold(field.name, "Date");
    wire += field.name;
    wire += ": ";
    AppendOneLine(wire, field.value);
    wire += "\r\n";
  }
  if (!has_date) {
    wire += "Date: ";
    wire += HttpDate();
    wire += "\r\n";
  }
  const bool bodiless_status = status < 200 || status == 204 || status == 304;
  if (!bodiless_status) fmt::format_to(std::back_inserter(wire), "Content-Length: {}\r\n", out.body.size());
  if (version >= 11 && close_after) wire += "Connection: close\r\n";
  if (version < 11 && !close_after) wire += "Connection: keep-alive\r\n";
  wire += "\r\n";
  if (!bodiless_status && method != "HEAD") wire += out.body;
}

std::string SwitchingProtocolsAnswer(const Request& request, const Headers& extra_headers) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      detail::AcceptKey(TrimBlanks(request.headers.Get("Sec-WebSocket-Key").value_or(""))) + "\r\n";
  for (const auto& field : extra_headers.all()) {
    if (IsTokenName(field.name)) answer += field.name + ": " + OneLine(field.value) + "\r\n";
  }
  return answer + "\r\n";
}

size_t IoThreadCount(const ServerOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// ---------------------------------------------------------------------------------------------
// HTTP connections.

class HttpSession;

// One request between its parsing and its answer, and the way to upgrade its connection.
struct Exchange final : Connection {
  Exchange(std::shared_ptr<HttpSession> s, Request request, std::shared_ptr<WorkerPool> workers)
      : session(std::move(s)), context(std::move(request), this, std::move(workers)) {}
  Result<std::shared_ptr<WebSocket>> Upgrade(const Request& request, const Headers& extra_headers) override;

  std::shared_ptr<HttpSession> session;
  Context context;
  bool handed_over = false;
  bool failed = false;  // the handler threw past the recovery middleware
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Clock = std::chrono::steady_clock;

  // Not owning `loop`: the handlers queued in it own sessions. What posts to it from elsewhere
  // (a handler on the pool, a WebSocket) holds it for as long as it may.
  HttpSession(std::shared_ptr<Shared> shared, tcp::socket socket, ConnectionSlot slot, std::weak_ptr<detail::IoLoop> loop)
      : shared_(std::move(shared)), socket_(std::move(socket)),
        timer_(socket_.get_executor(), [this] { return deadline_; },
               [this] {
                 error_code ec;
                 socket_.close(ec);  // the pending operation fails and ends the connection
               }),
        loop_(std::move(loop)),
        slot_(std::move(slot)) {}
  // After an upgrade the WebSocket holds the connection; the account's slot goes with this.
  ~HttpSession() {
    if (!gate_account_.empty()) shared_->gate.Leave(gate_account_);
  }

  // `remote`: the peer's address, as accepting the connection gave it.
  void Start(const tcp::endpoint& remote) {
    remote_address_ = EndpointText(remote);
    error_code blocking_ec;
    socket_.non_blocking(true, blocking_ec);  // answers are written at once; waits only when they would block
    if (!shared_->options.identify_peers) return ReadRequest();
    platform::TcpEndpoint ours;
    if (shared_->local_end) {
      ours = *shared_->local_end;
    } else {
      error_code local_ec;
      auto local = socket_.local_endpoint(local_ec);
      if (local_ec) return IdentifiedAs(Fail("find peer: " + ErrorText(local_ec)));
      ours = {local.address().to_string(), local.port()};
    }
    platform::TcpEndpoint theirs{remote.address().to_string(), remote.port()};
    auto account = platform::FindPeerAccount(ours, theirs);
    if (!account || account->privileged) return IdentifiedAs(std::move(account));
    if (!shared_->gate.Enter(account->account)) return RefuseOverCap(account->account);
    gate_account_ = account->account;
    if (!shared_->gate.MayLookUp(gate_account_))
      return IdentifiedAs(Fail(fmt::format("account {}: too many connections per second", gate_account_)));
    // The programs behind the socket are looked up on the lookup thread, and the first request
    // is read once the answer is back on the connection's loop (until then the client's bytes
    // wait in the kernel).
    const bool queued = shared_->lookups->Post(
        [self = shared_from_this(), shared = shared_, peer = std::move(*account), loop = loop_.lock()]() mutable {
          PeerLookup found = std::move(peer);
          const auto& may_call = shared->options.may_call;
          Status looked_up = may_call ? may_call(*found) : Status{};
          if (looked_up) looked_up = platform::FindPeerHolders(*found, shared->options.max_descriptors_per_lookup);
          if (!looked_up) found = Fail(fmt::format("account {}: {}", found->account, looked_up.error().text));
          if (loop) asio::post(loop->io, [self, found = std::move(found)]() mutable { self->IdentifiedAs(std::move(found)); });
        });
    if (!queued) IdentifiedAs(Fail("find peer: too many connections waiting"));
  }

  Result<std::shared_ptr<WebSocket>> Upgrade(const Request& request, const Headers& extra_headers) {
    // Runs on the handler's thread while nothing else touches the connection.
    if (buffer_.size() > 0) {
      CloseOnLoop();
      return Fail("websocket: client sent data before handshake is complete");
    }
    const ServerOptions& options = shared_->options;
    detail::WebSocketSettings settings{SwitchingProtocolsAnswer(request, extra_headers), options.write_timeout,
                                       options.websocket_max_message_bytes, options.websocket_max_queued_bytes};
    auto loop = loop_.lock();
    if (!loop) {  // the server is gone, and its loops with the connection's socket
      slot_.Release();
      return Fail(std::string(detail::kClosedText));
    }
    // The deadline timer is let go on the loop: it belongs to it.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->StopTimer(); });
    return detail::StartWebSocket(std::move(socket_), std::move(settings), std::move(slot_), std::move(loop));
  }

 private:
  void IdentifiedAs(PeerLookup peer) {
    peer_ = std::make_shared<const PeerLookup>(std::move(peer));
    ReadRequest();
  }

  // An account at its cap of connections: closed before anything is read.
  void RefuseOverCap(const std::string& account) {
    if (const size_t count = shared_->over_cap.Note(account)) {
      logger().Warning(fmt::format("[HTTP] Closed {} connection(s) of account {}: it has {} open already", count,
                                   text::EscapeControls(account), shared_->options.max_connections_per_account));
    }
    CloseStream();
  }

  // Reads one request. The first byte of a later request on a kept-alive connection may take
  // idle_timeout; the request itself must arrive within read_timeout.
  void ReadRequest() {
    const ServerOptions& options = shared_->options;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
    continue_sent_ = false;
    if (!first_ && buffer_.size() == 0) {
      waiting_first_byte_ = true;
      ExpireAt(Clock::now() + options.idle_timeout);
    } else {
      StartReadDeadline();
    }
    Parse();
  }

  void StartReadDeadline() {
    waiting_first_byte_ = false;
    read_deadline_ = Clock::now() + shared_->options.read_timeout;
    ExpireAt(read_deadline_);
  }

  // Feeds what has arrived to the parser; waits for more when the request is not complete.
  void Parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return ReadFailed(ec);
      if (parser_->is_header_done() && !parser_->is_done() && !continue_sent_ && ExpectsContinue(*parser_)) {
        continue_sent_ = true;
        return SendContinue();
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) return Dispatch();
    ReadMore();
  }

  // Asio reads at once only when the socket became readable since its last short read, so a
  // kept-alive connection waiting for its next request costs no read that finds nothing.
  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      // The peer went away (EOF, mid-request or between requests), the deadline passed, or the
      // server is going away.
      if (ec) return self->CloseStream();
      self->buffer_.commit(n);
      if (self->waiting_first_byte_) self->StartReadDeadline();
      self->Parse();
    });
  }

  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ExpireAt(Clock::now() + shared_->options.write_timeout);
    asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->CloseStream();
      self->ExpireAt(self->read_deadline_);
      self->Parse();
    });
  }

  // What a failed request read gets: an answer for a request we refuse.
  void ReadFailed(const error_code& ec) {
    const unsigned version = parser_->is_header_done() ? parser_->get().version() : 11;
    if (ec == bhttp::error::body_limit) return AnswerAndClose(413, version);
    if (ec == bhttp::error::header_limit) return AnswerAndClose(431, version);
    AnswerAndClose(400, version);  // not HTTP
  }

  void Dispatch() {
    ExpireNever();
    first_ = false;
    auto& message = parser_->get();
    version_ = message.version();
    close_after_ = !message.keep_alive();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto target = ParseTarget(request.target);
    if (!target) return AnswerAndClose(400, version_);
    request.path = std::move(target->path);
    request.query = std::move(target->query);
    for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remote_address = remote_address_;
    request.peer = peer_;
    parser_.reset();

    const bool inline_run = shared_->engine->HowRuns(request) == Runs::kInline;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), std::move(request), shared_->workers);
    if (inline_run) {
      RunHandler(*exchange);
      return Respond(*exchange);
    }
    // The loop goes along: the answer is posted back to it, even if the server is gone by then.
    const bool started = shared_->workers->Post([exchange, loop = loop_.lock()] {
      RunHandler(*exchange);
      if (loop) asio::post(loop->io, [exchange] { exchange->session->Respond(*exchange); });
    });
    if (!started) AnswerAndClose(503, version_);
  }

  static void RunHandler(Exchange& exchange) {
    Context& context = exchange.context;
    try {
      exchange.session->shared_->engine->ServeHTTP(context);
    } catch (const std::exception& e) {
      logger().Error(fmt::format("[HTTP] handler failed outside recovery: {} {}: {}", context.request().method,
                                 text::EscapeControls(context.request().path), e.what()));
      exchange.failed = true;
    } catch (...) {
      logger().Error(fmt::format("[HTTP] handler failed outside recovery: {} {}", context.request().method,
                                 text::EscapeControls(context.request().path)));
      exchange.failed = true;
    }
  }

  void Respond(Exchange& exchange) {
    if (exchange.handed_over) return;  // the WebSocket owns the connection now
    if (exchange.failed) return CloseStream();
    SerializeResponse(exchange.context.response(), exchange.context.request().method, version_, close_after_, wire_);
    WriteAnswer([](HttpSession& self) {
      if (self.close_after_) return self.CloseStream();
      self.ReadRequest();
    });
  }

  // Writes wire_, at once when the socket takes it (the usual case), then runs `then`.
  void WriteAnswer(void (*then)(HttpSession&)) {
    error_code ec;
    const size_t n = socket_.write_some(asio::buffer(wire_), ec);
    if (!ec && n == wire_.size()) {
      wire_.clear();  // its capacity serves the next answer
      return then(*this);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return CloseStream();
    const size_t sent = ec ? 0 : n;
    ExpireAt(Clock::now() + shared_->options.write_timeout);
    asio::async_write(socket_, asio::buffer(wire_) + sent, [self = shared_from_this(), then](error_code write_ec, size_t) {
      self->wire_.clear();
      if (write_ec) return self->CloseStream();
      self->ExpireNever();
      then(*self);
    });
  }

  // Writes a short plain-text error answer and closes the connection, reading what the client
  // still sends for a moment so that it sees the answer rather than a reset.
  void AnswerAndClose(int status, unsigned version) {
    Response answer{status, {}, fmt::format("{} {}", status, StatusText(status))};
    answer.headers.Add("Content-Type", "text/plain; charset=utf-8");
    bool close = true;
    SerializeResponse(answer, "", version, close, wire_);
    WriteAnswer([](HttpSession& self) {
      error_code ec;
      self.socket_.shutdown(tcp::socket::shutdown_send, ec);
      self.ExpireAt(Clock::now() + kDrainLimit);
      self.Drain();
    });
  }

  void Drain() {  // ends at the peer's EOF, an error or the drain limit
    socket_.async_read_some(asio::buffer(drain_scratch_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->CloseStream();
      self->Drain();
    });
  }

  // From a handler's thread, which must not touch the connection's timer.
  void CloseOnLoop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseStream(); });
  }

  void CloseStream() {
    error_code ec;
#ifdef _WIN32
    // Sockets are inheritable on Windows: a process started meanwhile with all inheritable
    // handles would hold this one too, and closing ours alone would not end the connection.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
#endif
    socket_.close(ec);  // on POSIX our children get their standard streams only
    slot_.Release();
    StopTimer();
    if (!gate_account_.empty()) shared_->gate.Leave(gate_account_);
    gate_account_.clear();  // left once
    peer_.reset();  // the requests keep their own copies
  }

  // One timer per connection: the deadlines of a kept-alive connection move later with every
  // request, so they cost no timer operation of their own.
  void ExpireAt(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.Expect(deadline, shared_from_this());
  }

  void ExpireNever() { deadline_ = Clock::time_point::max(); }

  void StopTimer() {
    ExpireNever();
    timer_.Stop();
  }

  static constexpr size_t kReadChunk = 4096;

  std::shared_ptr<Shared> shared_;
  tcp::socket socket_;
  MovingDeadline timer_;
  const std::weak_ptr<detail::IoLoop> loop_;  // the connection's loop, also after an upgrade
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string wire_;  // the answer being written
  std::array<char, 512> drain_scratch_;
  std::string remote_address_;  // looked up once, not per request
  std::shared_ptr<const PeerLookup> peer_;  // likewise, when the server identifies its peers
  std::string gate_account_;  // the account whose connection slot this one holds, if any
  Clock::time_point read_deadline_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of what the connection waits for now
  bool waiting_first_byte_ = false;
  bool continue_sent_ = false;
  unsigned version_ = 11;
  bool close_after_ = false;
  bool first_ = true;
};

Result<std::shared_ptr<WebSocket>> Exchange::Upgrade(const Request& request, const Headers& extra_headers) {
  handed_over = true;
  return session->Upgrade(request, extra_headers);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  Impl(const Engine& engine, ServerOptions options)
      : shared(std::make_shared<Shared>(engine, std::move(options))),
        loops(MakeLoops(IoThreadCount(shared->options))),
        acceptor(loops.front()->io),
        retry_timer(loops.front()->io),
        spare(loops.front()->io) {
    for (const auto& loop : loops) work.emplace_back(loop->io.get_executor());
  }

  static std::vector<std::shared_ptr<detail::IoLoop>> MakeLoops(size_t count) {
    std::vector<std::shared_ptr<detail::IoLoop>> made;
    for (size_t i = 0; i < count; ++i) made.push_back(std::make_shared<detail::IoLoop>());
    return made;
  }

  // The members below run on the first loop, which owns the acceptor.

  // Connections stay on the first loop until it has kSpreadAbove of them: a few busy connections
  // are served best by one thread (no hand-over between cores, and none of our threads preempted
  // by another on a machine with few cores); beyond that the loop with the fewest takes the next.
  size_t PickLoop() const {
    if (loops.front()->connections->load() < kSpreadAbove) return 0;
    size_t least = 0;
    for (size_t i = 1; i < loops.size(); ++i) {
      if (loops[i]->connections->load() < loops[least]->connections->load()) least = i;
    }
    return least;
  }

  void AcceptNext() {
    const size_t index = PickLoop();
    acceptor.async_accept(loops[index]->io, accepted_from, [this, index](error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) return AcceptFailed(ec);
      if (exhausted) {
        exhausted = false;
        logger().Info("[HTTP] Accepting connections again");
      }
      Admit(std::move(socket), accepted_from, index);
      AcceptNext();
    });
  }

  // Out of descriptors (or memory): the pending connections are closed so that their clients
  // hear at once, rather than waiting in the backlog, and accepting resumes after a pause.
  void AcceptFailed(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_aborted) return AcceptNext();  // a client that gave up waiting
    const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                    ec == boost::system::errc::too_many_files_open_in_system;
    if (out_of_descriptors) ShedPendingConnections();
    if (!exhausted) {  // once per episode
      exhausted = true;
      logger().Error(fmt::format("[HTTP] Cannot accept connections: {}; closing new ones until resources are free",
                                 ErrorText(ec)));
    }
    retry_timer.expires_after(kAcceptRetryDelay);
    retry_timer.async_wait([this](error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) AcceptNext();
    });
  }

  // The spare descriptor, held for this moment, makes room to accept and close.
  void ShedPendingConnections() {
    error_code ec;
    spare.close(ec);
    for (int i = 0; i < kShedPerRetry; ++i) {
      tcp::socket pending(loops.front()->io);
      acceptor.accept(pending, ec);  // the acceptor is non-blocking: ends when none is left
      if (ec) break;
      pending.close(ec);
    }
    spare.open(tcp::v4(), ec);
  }

  void Admit(tcp::socket socket, const tcp::endpoint& remote, size_t index) {
    if (shared->active->fetch_add(1) >= shared->options.max_connections) {
      shared->active->fetch_sub(1);
      error_code ec;
      socket.close(ec);
      return;
    }
    loops[index]->connections->fetch_add(1);
    ConnectionSlot slot(shared->active, loops[index]->connections);
    try {
      auto session = std::make_shared<HttpSession>(shared, std::move(socket), std::move(slot), loops[index]);
      // A session starts on its own loop's thread, which alone touches it from then on.
      if (index == 0) session->Start(remote);
      else asio::post(loops[index]->io, [session = std::move(session), remote] { session->Start(remote); });
    } catch (const std::exception& e) {
      logger().Error(fmt::format("[HTTP] Cannot serve a connection: {}", e.what()));
    }
  }

  static void RunIo(asio::io_context& io) {
    running_loop = &io;
    struct Left {
      ~Left() { running_loop = nullptr; }
    } left;
    for (;;) {  // a throwing handler ends run() early; nothing in the engine may end the process
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        logger().Error(fmt::format("[HTTP] I/O handler failed: {}", e.what()));
      } catch (...) {
        logger().Error("[HTTP] I/O handler failed");
      }
    }
  }

  // The worker pool, and a thread for each loop but the first, which Serve runs itself.
  void StartThreads() {
    const ServerOptions& options = shared->options;
    shared->workers = std::make_shared<WorkerPool>(options.max_blocking_handlers, 0);
    if (options.identify_peers) shared->lookups = std::make_shared<WorkerPool>(1, options.max_connections);
    for (size_t i = 1; i < loops.size(); ++i) {
      try {
        io_threads.emplace_back([loop = loops[i].get()] { RunIo(loop->io); });
      } catch (const std::exception& e) {
        // The loop's connections wait until a thread runs it: better none accepted onto it.
        logger().Error(fmt::format("[HTTP] cannot start an I/O thread: {}", e.what()));
        loops.resize(i);
        while (work.size() > i) work.pop_back();
        break;
      }
    }
  }

  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<detail::IoLoop>> loops;  // before what lives on them; held by connections too
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  tcp::endpoint accepted_from;  // the peer of the connection being accepted (one at a time)
  asio::steady_timer retry_timer;
  tcp::socket spare;
  bool exhausted = false;  // in an episode of failing accepts
  std::vector<std::thread> io_threads;
  std::atomic<uint16_t> port{0};

  std::mutex serve_mutex;
  bool shut_down = false;

  // A periodic task of Every, on the first loop.
  struct Periodic {
    Periodic(asio::io_context& io, std::chrono::milliseconds p, std::function<void()> t)
        : timer(io), period(p), task(std::move(t)) {}
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> task;
  };
  std::vector<std::unique_ptr<Periodic>> periodic;

  static void RunPeriodic(Periodic& p) {
    try {
      p.task();
    } catch (const std::exception& e) {
      logger().Error(fmt::format("[HTTP] periodic task failed: {}", e.what()));
    } catch (...) {
      logger().Error("[HTTP] periodic task failed");
    }
    p.timer.expires_at(p.timer.expiry() + p.period);  // no drift from the task's own time
    p.timer.async_wait([&p](error_code ec) {
      if (!ec) RunPeriodic(p);
    });
  }
};

Server::Server(const Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() {
  Shutdown();
  for (auto& guard : impl_->work) guard.reset();
  for (auto& loop : impl_->loops) loop->io.stop();
  for (auto& thread : impl_->io_threads) thread.join();
  error_code ec;
  impl_->acceptor.close(ec);  // no I/O thread runs any more
  impl_->spare.close(ec);
  impl_->retry_timer.cancel();
  // Handlers on the pool get a few seconds; their answers, posted to the stopped loops, are
  // dropped with them.
  if (impl_->shared->workers) impl_->shared->workers->Stop();
  if (impl_->shared->lookups) impl_->shared->lookups->Stop();
}

Status Server::Listen() {
  platform::PrepareForManyConnections();
  const ServerOptions& options = impl_->shared->options;
  error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Fail(fmt::format("listen tcp {}:{}: invalid address", options.address, options.port));
  const tcp::endpoint endpoint(address, options.port);
  const std::string where = "listen tcp " + EndpointText(endpoint);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(where + ": socket: " + ErrorText(ec));
#ifdef _WIN32
  // Windows lets another socket steal a port bound with SO_REUSEADDR; this forbids it.
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(where + ": exclusive use: " + ErrorText(ec));
  }
#else
  // Restarting must not fail on connections of the previous run still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(where + ": bind: " + ErrorText(ec));
  }
  acceptor.non_blocking(true, ec);  // for closing pending connections when out of descriptors
  impl_->spare.open(tcp::v4(), ec);
  impl_->port = acceptor.local_endpoint(ec).port();
  if (!address.is_unspecified()) impl_->shared->local_end = platform::TcpEndpoint{address.to_string(), impl_->port};
  return {};
}

void Server::Serve() {
  if (!impl_->acceptor.is_open()) return;
  {
    std::lock_guard lock(impl_->serve_mutex);
    if (impl_->shut_down) return;
  }
  try {
    impl_->StartThreads();
  } catch (const std::exception& e) {
    logger().Error(fmt::format("[HTTP] cannot serve: {}", e.what()));
    return;
  }
  asio::io_context& first = impl_->loops.front()->io;
  asio::post(first, [impl = impl_.get()] { impl->AcceptNext(); });
  for (auto& periodic : impl_->periodic) {
    periodic->timer.expires_after(std::chrono::milliseconds(0));
    asio::post(first, [&p = *periodic] { Impl::RunPeriodic(p); });
  }
  Impl::RunIo(first);  // until Shutdown stops it
  // The first loop's connections are served on, by a thread of their own, until the server goes.
  first.restart();
  try {
    impl_->io_threads.emplace_back([&first] { Impl::RunIo(first); });
  } catch (const std::exception& e) {
    logger().Error(fmt::format("[HTTP] cannot start an I/O thread: {}", e.what()));
  }
}

void Server::Shutdown() {
  // Posted: the acceptor belongs to the first loop. Without I/O threads it never runs, and the
  // destructor closes the acceptor itself.
  asio::io_context& first = impl_->loops.front()->io;
  asio::post(first, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->retry_timer.cancel();
  });
  {
    std::lock_guard lock(impl_->serve_mutex);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
  }
  first.stop();  // Serve returns; a stop before it runs the loop counts too
}

void Server::Every(std::chrono::milliseconds period, std::function<void()> task) {
  impl_->periodic.push_back(std::make_unique<Impl::Periodic>(impl_->loops.front()->io, period, std::move(task)));
}

uint16_t Server::bound_port() const { return impl_->port; }

bool AfterThisRound(std::function<void()> task) {
  if (!running_loop) return false;
  asio::post(*running_loop, std::move(task));  // behind the handlers ready now
  return true;
}

}  // namespace qc::http
