// The only test translation unit with Beast. Every call runs its operations on the client's own
// io_context for at most its time limit; past the limit the socket is closed.
#include "support/http_client.h"

#include "support/answer_record.h"

#include <fmt/format.h>

#include <array>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qc::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// Runs the started operations until `done` or the limit; on the limit the socket is closed and
// the cancelled operations are drained. False on the limit.
bool RunFor(asio::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds limit, const bool& done) {
  // A context whose earlier run finished its work stays stopped, and run_for would then return at
  // once without running anything.
  ioc.restart();
  ioc.run_for(limit);
  if (done) return true;
  // The handlers write to locals of the calling function by reference. Closing the socket makes
  // pending operations complete with an error, and the second run, which needs no limit, lets
  // those handlers finish before the locals go out of scope.
  error_code ignored;
  socket.close(ignored);
  ioc.restart();
  ioc.run();
  return false;
}

// `receive_buffer` > 0 shrinks the socket's receive buffer before the window is negotiated.
Result<tcp::socket> ConnectSocket(asio::io_context& ioc, std::string_view host, uint16_t port,
                                  std::chrono::milliseconds limit, int receive_buffer = 0) {
  error_code ec;
  // Only numeric addresses parse here; a name such as "localhost" is an error, as nothing is
  // resolved.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail(fmt::format("bad address {}: {}", host, ec.message()));
  tcp::socket socket(ioc);
  // Opened by hand rather than by async_connect, because the buffer size can only be set on an
  // open socket and has to be in place before the connection starts.
  socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return Fail("socket: " + ec.message());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  bool done = false;
  socket.async_connect(tcp::endpoint(address, port), [&](error_code result) {
    ec = result;
    done = true;
  });
  if (!RunFor(ioc, socket, limit, done)) return Fail("connect: timed out");
  if (ec) return Fail("connect: " + ec.message());
  // The socket stays tied to `ioc`, so the caller must keep that context alive for as long as the
  // socket.
  return socket;
}

// Repeated fields stay separate entries in the order received. The body is moved out, so
// `response` must not be used for it afterwards.
HttpResult ToResult(bhttp::response<bhttp::string_body>& response) {
  HttpResult result;
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  result.body = std::move(response.body());
  return result;
}

std::string DefaultHost(std::string_view host, uint16_t port) { return fmt::format("{}:{}", host, port); }

}  // namespace

// Names compare without regard to case and the first match wins. An absent header gives nullopt,
// while one present with no value gives an empty string.
std::optional<std::string> HttpResult::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (beast::iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// Shows duplicates, which Header hides by returning just the first.
size_t HttpResult::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& field : headers) count += beast::iequals(field.name, name) ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------

struct RawConnection::Impl {
  // Declared before the socket so that it is destroyed after it.
  asio::io_context ioc;
  tcp::socket socket{ioc};
  // Kept between reads: bytes that arrive beyond the end of one response wait here for the next
  // read.
  beast::flat_buffer buffer;
  uint16_t port = 0;
  std::string sent;  // since the last answer: its request line names the answer in the record
};

RawConnection::RawConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConnection::~RawConnection() = default;

Result<std::unique_ptr<RawConnection>> RawConnection::Open(std::string_view host, uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  auto socket = ConnectSocket(impl->ioc, host, port, timeout);
  if (!socket) return Fail(socket.error());
  impl->socket = std::move(*socket);
  impl->port = port;
  return std::unique_ptr<RawConnection>(new RawConnection(std::move(impl)));
}

Status RawConnection::Send(std::string_view bytes, std::chrono::milliseconds timeout) {
  // Appended before the write, so a request sent in several pieces still yields its full request
  // line when the answer is recorded.
  impl_->sent.append(bytes);
  error_code ec;
  bool done = false;
  // The buffer refers to the caller's bytes without copying them; that holds because RunFor
  // returns only once the write has completed or been cancelled. After a timeout the socket is
  // closed and the connection cannot be used again.
  asio::async_write(impl_->socket, asio::buffer(bytes), [&](error_code result, size_t) {
    ec = result;
    done = true;
  });
  if (!RunFor(impl_->ioc, impl_->socket, timeout, done)) return Fail("send: timed out");
  if (ec) return Fail("send: " + ec.message());
  return {};
}

Result<HttpResult> RawConnection::ReadResponse(std::chrono::milliseconds timeout, bool to_head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default body limit, so a large answer is not turned into a read error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length with no body following; without this the
  // parser would wait for those bytes until the time limit.
  parser.skip(to_head);
  error_code ec;
  bool done = false;
  bhttp::async_read(impl_->socket, impl_->buffer, parser, [&](error_code result, size_t) {
    ec = result;
    done = true;
  });
  if (!RunFor(impl_->ioc, impl_->socket, timeout, done)) return Fail("read: timed out");
  if (ec) return Fail("read: " + ec.message());
  auto response = parser.release();
  HttpResult result = ToResult(response);
  // Both views point into `sent`, so it may be cleared only after the answer is recorded.
  const auto [method, target] = RequestLineOf(impl_->sent);
  RecordHttpAnswer(impl_->port, method, target, result.status, result.headers, result.body);
  impl_->sent.clear();
  return result;
}

Result<std::string> RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  // Starts with what an earlier ReadResponse read past its own response, or those bytes would be
  // missing from the result.
  std::string data = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 16 * 1024> chunk;
  while (true) {
    // The limit covers the whole wait, not each read: with 1000 ms given and 300 ms spent, the
    // next read gets at most 700 ms. A server that keeps trickling bytes cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Fail("still open after the time limit");
    error_code ec;
    size_t received = 0;
    bool done = false;
    impl_->socket.async_read_some(asio::buffer(chunk), [&](error_code result, size_t n) {
      ec = result;
      received = n;
      done = true;
    });
    if (!RunFor(impl_->ioc, impl_->socket, left, done)) return Fail("still open after the time limit");
    // Appended before the error is looked at; on a failed read the count is 0 and nothing is
    // added.
    data.append(chunk.data(), received);
    if (ec) return data;  // EOF or reset: the server has closed
  }
}

Result<HttpResult> Request(std::string_view method, std::string_view host, uint16_t port, std::string_view target,
                           const std::vector<http::Header>& headers, std::string_view body,
                           std::chrono::milliseconds timeout) {
  bhttp::request<bhttp::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  bool has_host = false;
  bool has_connection = false;
  for (const auto& field : headers) {
    has_host = has_host || beast::iequals(field.name, "Host");
    has_connection = has_connection || beast::iequals(field.name, "Connection");
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    request.insert(field.name, field.value);
  }
  // The defaults apply only when the caller gave no such field, so a test can send a Host or
  // Connection of its own.
  if (!has_host) request.set(bhttp::field::host, DefaultHost(host, port));
  if (!has_connection) request.set(bhttp::field::connection, "close");
  request.body() = std::string(body);
  // Sets Content-Length from the body, replacing one the caller passed. A POST or PUT without a
  // body gets "Content-Length: 0"; a GET without one gets no length at all.
  if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();

  // The limit applies to connecting, sending and reading separately, so a call with 5 s may take
  // about 15 s.
  auto connection = RawConnection::Open(host, port, timeout);
  if (!connection) return Fail(connection.error());
  std::ostringstream text;
  text << request;
  if (auto sent = (*connection)->Send(text.str(), timeout); !sent) return Fail(sent.error());
  return (*connection)->ReadResponse(timeout, method == "HEAD");
}

// Sends the bytes exactly as given, with no header added or corrected, which allows requests that
// Request could not build. Reads one response.
Result<HttpResult> RawRequest(std::string_view host, uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds timeout) {
  auto connection = RawConnection::Open(host, port, timeout);
  if (!connection) return Fail(connection.error());
  if (auto sent = (*connection)->Send(bytes, timeout); !sent) return Fail(sent.error());
  return (*connection)->ReadResponse(timeout);
}

// ---------------------------------------------------------------------------------------------

struct WebSocketClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  uint16_t port = 0;
  std::string path;

  tcp::socket& socket() { return ws.next_layer(); }

  // `start` must begin one operation with the handler it is given. The handler ignores extra
  // arguments, so it fits reads and writes, which also pass a byte count, as well as the handshake
  // and close, which do not. `what` prefixes the error text.
  template <class Start>
  Status Run(std::chrono::milliseconds timeout, std::string_view what, Start start) {
    error_code ec;
    bool done = false;
    start([&](error_code result, auto&&...) {
      ec = result;
      done = true;
    });
    if (!RunFor(ioc, socket(), timeout, done)) return Fail(fmt::format("{}: timed out", what));
    if (ec) return Fail(fmt::format("{}: {}", what, ec.message()));
    return {};
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() { Close(); }

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(std::string_view host, uint16_t port,
                                                                  std::string_view path,
                                                                  const WebSocketOptions& options,
                                                                  std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // With a small receive buffer, a server writing to a client that does not read meets a full
  // window after far less data.
  auto socket = ConnectSocket(impl->ioc, host, port, timeout, options.never_read ? 4096 : 0);
  if (!socket) return Fail(socket.error());
  impl->socket() = std::move(*socket);
  impl->port = port;
  impl->path = std::string(path);
  // The stream keeps the decorator, so the origin is captured by value and not by reference to
  // `options`. Without an origin the header is left out.
  impl->ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& request) {
    if (origin) request.set(bhttp::field::origin, *origin);
  }));
  websocket::response_type response;
  const std::string host_header = options.host.value_or(DefaultHost(host, port));
  auto shaken = impl->Run(timeout, "handshake", [&](auto handler) {
    impl->ws.async_handshake(response, host_header, std::string(path), handler);
  });
  if (response.result_int() != 0) {
    std::vector<http::Header> headers;
    for (const auto& field : response) headers.push_back({std::string(field.name_string()), std::string(field.value())});
    RecordHttpAnswer(port, "GET", path, static_cast<int>(response.result_int()), headers, response.body());
  }
  // Checked only after the recording above, so a refused upgrade is recorded too; its status and
  // body also go into the error text for the test to examine.
  if (!shaken) {
    return Fail(fmt::format("{} (HTTP status {}, body \"{}\")", shaken.error().text, response.result_int(),
                            response.body()));
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Status WebSocketClient::SendText(std::string_view data, std::chrono::milliseconds timeout) {
  // The text or binary mode stays set on the stream, so each send chooses it anew; otherwise a
  // text sent after SendBinary would go out as binary.
  impl_->ws.text(true);
  return impl_->Run(timeout, "send", [&](auto handler) { impl_->ws.async_write(asio::buffer(data), handler); });
}

Status WebSocketClient::SendBinary(std::string_view data, std::chrono::milliseconds timeout) {
  impl_->ws.binary(true);
  return impl_->Run(timeout, "send", [&](auto handler) { impl_->ws.async_write(asio::buffer(data), handler); });
}

Status WebSocketClient::SendClose(uint16_t code, std::chrono::milliseconds timeout) {
  // Sends the close frame and then waits for the peer's own, so a server that never answers it
  // makes this time out and the socket is closed.
  return impl_->Run(timeout, "close", [&](auto handler) {
    impl_->ws.async_close(websocket::close_reason(code), handler);
  });
}

Result<std::string> WebSocketClient::ReadText(std::chrono::milliseconds timeout) {
  // Completes on a whole message, however many frames it came in. Binary messages are returned as
  // well; only the record tells the two apart.
  auto read = impl_->Run(timeout, "read", [&](auto handler) { impl_->ws.async_read(impl_->buffer, handler); });
  if (!read) return Fail(read.error());
  std::string data = beast::buffers_to_string(impl_->buffer.data());
  // async_read appends to the buffer, so without this "a" followed by "b" would be returned as "a"
  // and then "ab".
  impl_->buffer.consume(impl_->buffer.size());
  RecordWebSocketMessage(impl_->port, impl_->path, impl_->ws.got_binary(), data);
  return data;
}

// The code of the close frame received from the server, 0 as long as none has been. It is set
// while a read or SendClose is running, so one of them must have met the frame first.
uint16_t WebSocketClient::close_code() const { return impl_->ws.reason().code; }

// Ends the TCP connection without a close frame. Errors are ignored because the socket may be
// closed already, by a timeout or an earlier call, and the destructor calls this again.
void WebSocketClient::Close() {
  error_code ignored;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket().close(ignored);
}

}  // namespace qc::testing
