// The only translation unit of the product that includes Beast and Asio (they are slow to compile).
//
// Threads: Serve() runs the accept loop. Every accepted connection gets a detached thread that
// owns it together with an io_context of its own; that thread reads a request, runs the handler
// synchronously (for as long as the handler needs) and writes the answer. Reads and writes are
// asynchronous operations run to completion on the connection's io_context, so that the
// tcp_stream expiry can bound them. After a WebSocket upgrade a dedicated I/O thread runs that
// io_context, and Read/WriteText/Close hand their work to it: Beast streams are not thread-safe.
#include "http/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "http/status_text.h"
#include "http/url.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace qc::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr size_t kMaxQueuedWrites = 64;                  // per WebSocket; more waiting writes fail at once
constexpr auto kDrainLimit = std::chrono::milliseconds(500);  // reading leftovers before closing after an error answer
constexpr auto kDestructionWait = std::chrono::seconds(5);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr std::string_view kClosedText = "use of closed network connection";

void IgnoreSigpipeOnce() {
#ifndef _WIN32
  // A write to a peer that went away must be an error value, not the end of the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}

void RaiseOpenFileLimitOnce() {
#ifndef _WIN32
  // Every connection is a descriptor and the usual soft limit (1024) is below the connection
  // cap; the hard limit is what the administrator allows us.
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
#endif
}

// Error texts start in lower case, like the rest of the system's messages.
std::string ErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Header values go out on one line whatever a handler put into them.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

// Starts nothing itself: runs the operations already started until they have all finished.
// Every operation started on a connection carries a tcp_stream expiry, so this is bounded.
void RunPending(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

std::string CloseCodeText(unsigned code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// ---------------------------------------------------------------------------------------------
// WebSocket after the upgrade.

// State of one upgraded connection. Everything but the atomics and the members under `mutex_`
// is touched only on the I/O thread.
class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  WsCore(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream stream)
      : ioc_(std::move(ioc)), ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  asio::io_context& ioc() { return *ioc_; }

  // Connection thread, before the I/O thread starts: keeps run() going until CloseNow.
  void HoldOpen() { guard_.emplace(asio::make_work_guard(*ioc_)); }

  // The I/O thread's body.
  void RunIo() {
    ioc_->restart();
    ioc_->run();
    {
      std::lock_guard lock(mutex_);
      io_finished_ = true;
    }
    // Work posted between the end of run() and the flag: it runs and fails on the dead stream.
    ioc_->restart();
    ioc_->run();
  }

  Result<WebSocket::Message> Read() {
    if (closed_) return Fail(std::string(kClosedText));
    bool idle = false;
    if (!reading_.compare_exchange_strong(idle, true)) return Fail("websocket: concurrent reads are not supported");
    auto done = std::make_shared<std::promise<Result<WebSocket::Message>>>();
    auto future = done->get_future();
    if (!Post([self = shared_from_this(), done] { self->StartRead(done); })) {
      reading_ = false;
      return Fail(std::string(kClosedText));
    }
    auto result = future.get();  // Close() or the peer ends the read
    reading_ = false;
    return result;
  }

  Status WriteText(std::string_view data, std::chrono::milliseconds limit) {
    if (closed_) return Fail(std::string(kClosedText));
    {
      std::lock_guard lock(mutex_);
      if (queued_ >= kMaxQueuedWrites) return Fail("websocket: too many writes are waiting");
      ++queued_;
    }
    auto done = std::make_shared<std::promise<Status>>();
    auto future = done->get_future();
    if (!Post([self = shared_from_this(), done, text = std::string(data)]() mutable {
          self->StartWrite(std::move(text), done);
        })) {
      std::lock_guard lock(mutex_);
      --queued_;
      return Fail(std::string(kClosedText));
    }
    if (future.wait_for(limit) != std::future_status::ready) {
      // The peer does not take its data: a half-written frame leaves the stream unusable.
      Close();
      return Fail("websocket write: i/o timeout");
    }
    return future.get();
  }

  void Close() {
    closed_ = true;
    Post([self = shared_from_this()] { self->CloseNow(); });
  }

  // I/O thread only.
  void CloseNow() {
    if (dead_) return;
    dead_ = true;
    closed_ = true;
    error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.close();
    // The write in flight (the front) fails through its own completion.
    const size_t in_flight = writing_ ? 1 : 0;
    while (queue_.size() > in_flight) {
      Finish(queue_.back().done, Fail(std::string(kClosedText)));
      queue_.pop_back();
    }
    guard_.reset();
  }

 private:
  struct PendingWrite {
    std::string text;
    std::shared_ptr<std::promise<Status>> done;
  };

  bool Post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (io_finished_) return false;
    asio::post(*ioc_, std::move(work));
    return true;
  }

  void StartRead(const std::shared_ptr<std::promise<Result<WebSocket::Message>>>& done) {
    if (dead_) {
      done->set_value(Fail(std::string(kClosedText)));
      return;
    }
    ws_.async_read(read_buffer_, [self = shared_from_this(), done](error_code ec, size_t) {
      if (ec) {
        done->set_value(Fail(self->ReadErrorText(ec)));
        return;
      }
      WebSocket::Message message{beast::buffers_to_string(self->read_buffer_.data()), !self->ws_.got_text()};
      self->read_buffer_.consume(self->read_buffer_.size());
      done->set_value(std::move(message));
    });
  }

  void StartWrite(std::string text, std::shared_ptr<std::promise<Status>> done) {
    if (dead_) {
      Finish(done, Fail(std::string(kClosedText)));
      return;
    }
    queue_.push_back({std::move(text), std::move(done)});
    if (!writing_) WriteFront();
  }

  void WriteFront() {
    writing_ = true;
    ws_.text(true);
    // Deque elements keep their address while others are added behind them.
    ws_.async_write(asio::buffer(queue_.front().text), [self = shared_from_this()](error_code ec, size_t) {
      PendingWrite item = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) {
        self->Finish(item.done, Fail(self->dead_ ? std::string(kClosedText) : ErrorText(ec)));
        self->CloseNow();
        return;
      }
      self->Finish(item.done, {});
      if (!self->queue_.empty() && !self->dead_) self->WriteFront();
    });
  }

  void Finish(const std::shared_ptr<std::promise<Status>>& done, Status status) {
    {
      std::lock_guard lock(mutex_);
      --queued_;
    }
    done->set_value(std::move(status));
  }

  std::string ReadErrorText(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const unsigned code = reason.code == websocket::close_code::none ? 1005u : static_cast<unsigned>(reason.code);
      std::string text = fmt::format("websocket: close {}{}", code, CloseCodeText(code));
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return text;
    }
    if (dead_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return std::string(kClosedText);
    }
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return ErrorText(ec);
  }

  std::shared_ptr<asio::io_context> ioc_;  // first: outlives the stream that uses it
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  beast::flat_buffer read_buffer_;
  std::deque<PendingWrite> queue_;
  bool writing_ = false;
  bool dead_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> reading_{false};
  std::mutex mutex_;
  bool io_finished_ = false;
  size_t queued_ = 0;
};

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<WsCore> core) : core_(std::move(core)) {
    core_->HoldOpen();
    io_thread_ = std::thread([core = core_] { core->RunIo(); });
  }
  ~BeastWebSocket() override {
    core_->Close();
    if (io_thread_.get_id() == std::this_thread::get_id()) io_thread_.detach();
    else if (io_thread_.joinable()) io_thread_.join();  // quick: Close cancels every operation
  }
  Result<Message> Read() override { return core_->Read(); }
  Status WriteText(std::string_view data, std::chrono::milliseconds limit) override {
    return core_->WriteText(data, limit);
  }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<WsCore> core_;
  std::thread io_thread_;
};

// ---------------------------------------------------------------------------------------------
// HTTP connections.

struct ConnectionState {
  ConnectionState(std::shared_ptr<asio::io_context> context, tcp::socket socket)
      : ioc(std::move(context)), stream(std::move(socket)) {}
  std::shared_ptr<asio::io_context> ioc;  // first: outlives the stream
  beast::tcp_stream stream;               // moved into the WebSocket on upgrade
  beast::flat_buffer buffer;
  bool upgraded = false;
  std::weak_ptr<WsCore> websocket;
};

struct Shared {
  Shared(const Engine& e, ServerOptions o) : engine(&e), options(std::move(o)) {}
  const Engine* engine;
  const ServerOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  size_t active = 0;
  std::map<ConnectionState*, std::weak_ptr<ConnectionState>> live;
};

// Runs on whichever thread runs the connection's io_context at that moment.
void ForceClose(const std::weak_ptr<ConnectionState>& weak) {
  auto state = weak.lock();
  if (!state) return;
  if (state->upgraded) {
    if (auto core = state->websocket.lock()) core->CloseNow();
    return;
  }
  error_code ec;
  state->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  state->stream.close();
}

void CloseStream(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

class UpgradableConnection final : public Connection {
 public:
  UpgradableConnection(ConnectionState& state, const ServerOptions& options) : state_(state), options_(options) {}

  Result<std::shared_ptr<WebSocket>> Upgrade(const Request& request, const Headers& extra_headers) override {
    handed_over_ = true;
    if (state_.buffer.size() > 0) {
      CloseStream(state_.stream);
      return Fail("websocket: client sent data before handshake is complete");
    }
    // The handshake headers were checked already; give the library the request in its own terms.
    bhttp::request<bhttp::empty_body> handshake{bhttp::verb::get, request.target, 11};
    handshake.set(bhttp::field::host, OneLine(request.headers.Get("Host").value_or("")));
    handshake.set(bhttp::field::connection, "Upgrade");
    handshake.set(bhttp::field::upgrade, "websocket");
    handshake.set(bhttp::field::sec_websocket_version, "13");
    std::string key = request.headers.Get("Sec-WebSocket-Key").value_or("");
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    handshake.set(bhttp::field::sec_websocket_key, key);

    auto core = std::make_shared<WsCore>(state_.ioc, std::move(state_.stream));
    state_.upgraded = true;
    state_.websocket = core;
    auto& ws = core->ws();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([extra = extra_headers](websocket::response_type& response) {
      response.erase(bhttp::field::server);
      for (const auto& field : extra.all()) {
        if (IsTokenName(field.name)) response.insert(field.name, OneLine(field.value));
      }
    }));
    ws.write_buffer_bytes(1024);
    ws.auto_fragment(true);

    error_code ec;
    beast::get_lowest_layer(ws).expires_after(options_.write_timeout);
    ws.async_accept(handshake, [&ec](error_code result) { ec = result; });
    RunPending(*state_.ioc);
    if (ec) {
      core->CloseNow();
      return Fail("websocket: " + ErrorText(ec));
    }
    beast::get_lowest_layer(ws).expires_never();
    try {
      return std::make_shared<BeastWebSocket>(core);
    } catch (const std::exception& e) {  // no thread could be started
      core->CloseNow();
      return Fail(fmt::format("websocket: {}", e.what()));
    }
  }

  bool handed_over() const { return handed_over_; }

 private:
  ConnectionState& state_;
  const ServerOptions& options_;
  bool handed_over_ = false;
};

// Writes a short plain-text error answer and closes the connection, reading what the client
// still sends for a moment so that it sees the answer rather than a reset.
void AnswerAndClose(ConnectionState& state, const ServerOptions& options, int status, unsigned version) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), version};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set(bhttp::field::date, HttpDate());
  response.body() = fmt::format("{} {}", status, StatusText(status));
  response.keep_alive(false);
  response.prepare_payload();

  error_code ec;
  state.stream.expires_after(options.write_timeout);
  bhttp::async_write(state.stream, response, [&ec](error_code result, size_t) { ec = result; });
  RunPending(*state.ioc);
  if (!ec) {
    state.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    state.stream.expires_after(kDrainLimit);
    std::array<char, 16 * 1024> scratch;
    bool more = true;
    while (more) {  // ends at the peer's EOF, an error or the drain limit
      state.stream.async_read_some(asio::buffer(scratch), [&more](error_code result, size_t) { more = !result; });
      RunPending(*state.ioc);
    }
  }
  state.stream.close();
}

// What a failed request read gets: an answer for a request we refuse, silence for a peer
// that went away or was too slow.
void HandleReadError(ConnectionState& state, const ServerOptions& options, const error_code& ec, unsigned version) {
  if (ec == bhttp::error::body_limit) return AnswerAndClose(state, options, 413, version);
  if (ec == bhttp::error::header_limit) return AnswerAndClose(state, options, 431, version);
  const bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && !gone) {  // not HTTP
    return AnswerAndClose(state, options, 400, version);
  }
  state.stream.close();
}

bool ExpectsContinue(const bhttp::request_parser<bhttp::string_body>& parser) {
  auto expect = parser.get().find(bhttp::field::expect);
  return expect != parser.get().end() && EqualFold(expect->value(), "100-continue");
}

// Reads one request into `parser`. The first byte of a later request on a kept-alive
// connection may take idle_timeout; the request itself must arrive within read_timeout.
error_code ReadRequest(ConnectionState& state, const ServerOptions& options, bool first,
                       bhttp::request_parser<bhttp::string_body>& parser) {
  error_code ec;
  if (!first && state.buffer.size() == 0) {
    state.stream.expires_after(options.idle_timeout);
    state.stream.async_read_some(state.buffer.prepare(4096), [&](error_code result, size_t n) {
      ec = result;
      state.buffer.commit(n);
    });
    RunPending(*state.ioc);
    if (ec) return ec == asio::error::eof ? error_code(bhttp::error::end_of_stream) : ec;
  }
  state.stream.expires_after(options.read_timeout);
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  bhttp::async_read_header(state.stream, state.buffer, parser, [&ec](error_code result, size_t) { ec = result; });
  RunPending(*state.ioc);
  if (ec || parser.is_done()) return ec;
  if (ExpectsContinue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(state.stream, asio::buffer(kContinue), [&ec](error_code result, size_t) { ec = result; });
    RunPending(*state.ioc);
    if (ec) return ec;
  }
  bhttp::async_read(state.stream, state.buffer, parser, [&ec](error_code result, size_t) { ec = result; });
  RunPending(*state.ioc);
  return ec;
}

bhttp::response<bhttp::string_body> BuildResponse(const Response& out, const std::string& method, unsigned version,
                                                  bool& close_after) {
  int status = out.status == 0 ? 200 : out.status;
  if (status < 100 || status > 999) status = 500;
  bhttp::response<bhttp::string_body> response;
  response.version(version);
  response.result(static_cast<unsigned>(status));
  for (const auto& field : out.headers.all()) {
    if (!IsTokenName(field.name) || EqualFold(field.name, "Content-Length") ||
        EqualFold(field.name, "Transfer-Encoding")) {
      continue;  // framing is ours
    }
    if (EqualFold(field.name, "Connection")) {
      if (EqualFold(field.value, "close")) close_after = true;
      continue;
    }
    response.insert(field.name, OneLine(field.value));
  }
  if (!out.headers.Has("Date")) response.set(bhttp::field::date, HttpDate());
  const bool bodiless_status = status < 200 || status == 204 || status == 304;
  if (!bodiless_status) {
    response.content_length(out.body.size());
    if (method != "HEAD") response.body() = out.body;
  }
  response.keep_alive(!close_after);
  return response;
}

void ServeConnection(Shared& shared, ConnectionState& state) {
  const ServerOptions& options = shared.options;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    if (error_code ec = ReadRequest(state, options, first, parser)) {
      return HandleReadError(state, options, ec, parser.is_header_done() ? parser.get().version() : 11);
    }
    state.stream.expires_never();  // no limit on running the handler

    auto& message = parser.get();
    const unsigned version = message.version();
    bool close_after = !message.keep_alive();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto target = ParseTarget(request.target);
    if (!target) return AnswerAndClose(state, options, 400, version);
    request.path = std::move(target->path);
    request.query = std::move(target->query);
    for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    error_code ec;
    auto remote = state.stream.socket().remote_endpoint(ec);
    if (!ec) request.remote_address = EndpointText(remote);
    const std::string method = request.method;

    UpgradableConnection connection(state, options);
    Context context(std::move(request), &connection);
    try {
      shared.engine->ServeHTTP(context);
    } catch (const std::exception& e) {
      fmt::print(stderr, "[HTTP] handler failed outside recovery: {} {}: {}\n", method, context.request().path, e.what());
      if (!connection.handed_over()) state.stream.close();
      return;
    } catch (...) {
      fmt::print(stderr, "[HTTP] handler failed outside recovery: {} {}\n", method, context.request().path);
      if (!connection.handed_over()) state.stream.close();
      return;
    }
    if (connection.handed_over()) return;  // the WebSocket owns the connection now

    auto response = BuildResponse(context.response(), method, version, close_after);
    state.stream.expires_after(options.write_timeout);
    bhttp::async_write(state.stream, response, [&ec](error_code result, size_t) { ec = result; });
    RunPending(*state.ioc);
    if (ec || close_after) return CloseStream(state.stream);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  Impl(const Engine& engine, ServerOptions options)
      : shared(std::make_shared<Shared>(engine, std::move(options))), acceptor(accept_ioc), retry_timer(accept_ioc) {}

  void AcceptNext() {
    auto ioc = std::make_shared<asio::io_context>();
    acceptor.async_accept(*ioc, [this, ioc](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {  // e.g. out of descriptors: wait a little instead of spinning
        retry_timer.expires_after(kAcceptRetryDelay);
        retry_timer.async_wait([this](error_code wait_ec) {
          if (!wait_ec && acceptor.is_open()) AcceptNext();
        });
        return;
      }
      Admit(ioc, std::move(socket));
      AcceptNext();
    });
  }

  void Admit(const std::shared_ptr<asio::io_context>& ioc, tcp::socket socket) {
    error_code ec;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->active >= shared->options.max_connections) {
        socket.close(ec);
        return;
      }
      ++shared->active;
    }
    auto state = std::make_shared<ConnectionState>(ioc, std::move(socket));
    {
      std::lock_guard lock(shared->mutex);
      shared->live[state.get()] = state;
    }
    try {
      std::thread([shared = shared, state] {
        ServeConnection(*shared, *state);
        std::lock_guard lock(shared->mutex);
        shared->live.erase(state.get());
        --shared->active;
        shared->changed.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      fmt::print(stderr, "[HTTP] cannot start a connection thread: {}\n", e.what());
      std::lock_guard lock(shared->mutex);
      shared->live.erase(state.get());
      --shared->active;
      state->stream.close();
    }
  }

  std::shared_ptr<Shared> shared;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::atomic<uint16_t> port{0};
  std::mutex serve_mutex;
  std::condition_variable serve_changed;
  bool serving = false;
};

Server::Server(const Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() {
  Shutdown();
  bool still_serving;
  {
    std::unique_lock lock(impl_->serve_mutex);
    still_serving = !impl_->serve_changed.wait_for(lock, kDestructionWait, [&] { return !impl_->serving; });
  }
  if (!still_serving) {
    error_code ec;
    impl_->acceptor.close(ec);  // Serve never ran: nobody else touches the acceptor
  }
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mutex);
  for (auto& [raw, weak] : shared.live) {
    if (auto state = weak.lock()) asio::post(*state->ioc, [weak = weak] { ForceClose(weak); });
  }
  // Handlers still running keep their thread; they only need the shared state, which they own.
  shared.changed.wait_for(lock, kDestructionWait, [&] { return shared.active == 0; });
}

Status Server::Listen() {
  IgnoreSigpipeOnce();
  RaiseOpenFileLimitOnce();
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
  impl_->port = acceptor.local_endpoint(ec).port();
  return {};
}

void Server::Serve() {
  if (!impl_->acceptor.is_open()) return;
  {
    std::lock_guard lock(impl_->serve_mutex);
    impl_->serving = true;
  }
  impl_->AcceptNext();
  impl_->accept_ioc.run();
  {
    std::lock_guard lock(impl_->serve_mutex);
    impl_->serving = false;
  }
  impl_->serve_changed.notify_all();
}

void Server::Shutdown() {
  // Posted: the acceptor belongs to the thread running Serve().
  asio::post(impl_->accept_ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->retry_timer.cancel();
  });
}

uint16_t Server::bound_port() const { return impl_->port; }

}  // namespace qc::http
