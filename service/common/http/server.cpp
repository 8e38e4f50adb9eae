// HTTP on Beast; with websocket_session.cpp the only translation units of the product that
// include Beast and Asio (they are slow to compile).
//
// Threads: Serve() runs the accept loop. Every accepted connection gets a detached thread that
// owns it together with an io_context of its own; that thread reads a request, runs the handler
// synchronously (for as long as the handler needs) and writes the answer. The socket is
// non-blocking; a read or write that must wait polls the socket next to the server's shutdown
// signal until its time limit, which costs one system call instead of a timer and a reactor trip.
// Error answers that close the connection run on the connection's io_context under a tcp_stream
// expiry. A WebSocket upgrade moves the socket to the one I/O thread of all WebSockets
// (websocket_session.cpp); the handler keeps the connection's thread.
#include "common/http/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/http/server_text.h"
#include "common/http/socket_wait.h"
#include "common/http/status_text.h"
#include "common/http/url.h"
#include "common/http/websocket_session.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace qc::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using detail::ErrorText;
using detail::IsTokenName;
using detail::OneLine;

constexpr auto kDrainLimit = std::chrono::milliseconds(500);  // reading leftovers before closing after an error answer
constexpr auto kDestructionWait = std::chrono::seconds(5);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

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

// Starts nothing itself: runs the operations already started until they have all finished.
// Every operation started on a connection carries a tcp_stream expiry, so this is bounded.
void RunPending(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

// ---------------------------------------------------------------------------------------------
// HTTP connections.

struct ConnectionState {
  ConnectionState(std::shared_ptr<asio::io_context> context, tcp::socket socket)
      : ioc(std::move(context)), stream(std::move(socket)) {}
  std::shared_ptr<asio::io_context> ioc;  // first: outlives the stream
  beast::tcp_stream stream;               // its socket moves to the WebSocket on upgrade
  beast::flat_buffer buffer;
  std::string remote_address;             // looked up once, not per request

  // Read by the server's destructor on its own thread.
  std::mutex upgrade_mutex;
  std::weak_ptr<WebSocket> websocket;  // set once upgraded
  bool closing = false;                // the server is going away: no upgrade starts any more
};

struct Shared {
  Shared(const Engine& e, ServerOptions o) : engine(&e), options(std::move(o)) {}
  const Engine* engine;
  const ServerOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  size_t active = 0;
  std::map<ConnectionState*, std::weak_ptr<ConnectionState>> live;
  detail::ShutdownSignal shutdown;  // wakes the connection threads waiting for a request
};

// Runs on whichever thread runs the connection's io_context at that moment. A connection that
// was upgraded meanwhile has a closed socket here; its WebSocket is closed by the caller.
void ForceClose(const std::weak_ptr<ConnectionState>& weak) {
  auto state = weak.lock();
  if (!state) return;
  error_code ec;
  state->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  state->stream.close();
}

void CloseStream(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

std::string TrimBlanks(std::string text) {
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t") + 1);
  return text;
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
    // The handshake headers were checked already; the library gets the request in its own terms.
    detail::Handshake handshake{request.target, request.headers.Get("Host").value_or(""),
                                TrimBlanks(request.headers.Get("Sec-WebSocket-Key").value_or("")), extra_headers};
    auto adopted = detail::AdoptSocket(state_.stream.socket(), std::move(handshake), options_.write_timeout);
    if (!adopted) {
      CloseStream(state_.stream);
      return Fail(adopted.error());
    }
    std::shared_ptr<WebSocket> ws = std::move(*adopted);
    std::lock_guard lock(state_.upgrade_mutex);
    state_.websocket = ws;
    if (state_.closing) {
      ws->Close();
      return Fail(std::string(detail::kClosedText));
    }
    return ws;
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

// Feeds what is buffered to the parser. True when that settled the request: parsed, or refused
// with `ec`; false when the parser needs more.
bool ParseBuffered(beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser, error_code& ec) {
  while (buffer.size() > 0 && !parser.is_done()) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return parser.is_done();
}

// The socket is non-blocking and each wait is one poll on it and the server's shutdown signal:
// a thread that serves one connection needs no timer and no event loop for it.
error_code WaitFor(ConnectionState& state, const Shared& shared, bool write,
                   std::chrono::steady_clock::time_point deadline) {
  switch (detail::WaitFor(state.stream.socket().native_handle(), write, shared.shutdown, deadline)) {
    case detail::WaitResult::kReady: return {};
    case detail::WaitResult::kTimeout: return beast::error::timeout;
    case detail::WaitResult::kShutdown: return asio::error::operation_aborted;
  }
  return {};
}

// Appends what the peer has sent to the buffer, waiting until `deadline` for something to arrive.
error_code ReadSome(ConnectionState& state, const Shared& shared, std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kChunk = 16 * 1024;
  for (;;) {
    error_code ec;
    const size_t n = state.stream.socket().read_some(state.buffer.prepare(kChunk), ec);
    if (!ec) {
      state.buffer.commit(n);
      return {};
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
    if (auto waited = WaitFor(state, shared, false, deadline)) return waited;
  }
}

// Calls `write_some` until it reports everything sent, waiting whenever the socket's send buffer
// is full.
error_code SendAll(ConnectionState& state, const Shared& shared, auto& write_some,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    error_code ec;
    if (write_some(ec)) return {};
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return ec;
    if (auto waited = WaitFor(state, shared, true, deadline)) return waited;
  }
}

// Most answers fit into the socket's send buffer and go out in one send.
error_code WriteResponse(ConnectionState& state, const Shared& shared, bhttp::response<bhttp::string_body>& response) {
  bhttp::response_serializer<bhttp::string_body> serializer{response};
  auto write_some = [&](error_code& ec) {
    while (!serializer.is_done()) {
      bhttp::write_some(state.stream.socket(), serializer, ec);
      if (ec) return false;
    }
    return true;
  };
  return SendAll(state, shared, write_some, std::chrono::steady_clock::now() + shared.options.write_timeout);
}

error_code SendContinue(ConnectionState& state, const Shared& shared) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  size_t sent = 0;
  auto write_some = [&](error_code& ec) {
    while (sent < kContinue.size()) {
      sent += state.stream.socket().write_some(asio::buffer(kContinue.substr(sent)), ec);
      if (ec) return false;
    }
    return true;
  };
  return SendAll(state, shared, write_some, std::chrono::steady_clock::now() + shared.options.write_timeout);
}

// Reads one request into `parser`. The first byte of a later request on a kept-alive
// connection may take idle_timeout; the request itself must arrive within read_timeout.
error_code ReadRequest(ConnectionState& state, const Shared& shared, bool first,
                       bhttp::request_parser<bhttp::string_body>& parser) {
  const ServerOptions& options = shared.options;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  error_code ec;
  if (!first && state.buffer.size() == 0) {
    ec = ReadSome(state, shared, std::chrono::steady_clock::now() + options.idle_timeout);
    if (ec) return ec == asio::error::eof ? error_code(bhttp::error::end_of_stream) : ec;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.read_timeout;
  bool continued = false;
  for (;;) {
    if (ParseBuffered(state.buffer, parser, ec)) return ec;
    if (parser.is_header_done() && !continued && ExpectsContinue(parser)) {
      continued = true;
      if ((ec = SendContinue(state, shared))) return ec;
    }
    ec = ReadSome(state, shared, deadline);
    if (ec == asio::error::eof) {
      const bool nothing = !parser.got_some() && state.buffer.size() == 0;
      return nothing ? error_code(bhttp::error::end_of_stream) : error_code(bhttp::error::partial_message);
    }
    if (ec) return ec;
  }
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
  error_code remote_ec;
  auto remote = state.stream.socket().remote_endpoint(remote_ec);
  if (!remote_ec) state.remote_address = EndpointText(remote);
  error_code blocking_ec;
  state.stream.socket().non_blocking(true, blocking_ec);
  if (blocking_ec) return CloseStream(state.stream);
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    if (error_code ec = ReadRequest(state, shared, first, parser)) {
      return HandleReadError(state, options, ec, parser.is_header_done() ? parser.get().version() : 11);
    }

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
    request.remote_address = state.remote_address;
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
    if (WriteResponse(state, shared, response) || close_after) return CloseStream(state.stream);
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
    auto state = weak.lock();
    if (!state) continue;
    std::shared_ptr<WebSocket> ws;
    {
      std::lock_guard upgrade_lock(state->upgrade_mutex);
      state->closing = true;
      ws = state->websocket.lock();
    }
    if (ws) ws->Close();
    else asio::post(*state->ioc, [weak = weak] { ForceClose(weak); });
  }
  shared.shutdown.Raise();  // and those waiting for a request end now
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
