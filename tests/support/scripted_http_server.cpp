// Asio on one thread of its own; every operation is asynchronous, so stopping the loop ends the
// server whatever its clients do.
#include "support/scripted_http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace qc::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kMaxHead = 64 * 1024;

// The request line and header fields of a head ending in an empty line.
std::optional<ScriptedHttpServer::Seen> ParseHead(std::string_view head) {
  ScriptedHttpServer::Seen seen;
  size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  // The target lies between the first and last space, so "GET /a b HTTP/1.1" gives "/a b". A line
  // with fewer than two spaces is refused.
  const size_t first = line.find(' '), second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  seen.method = std::string(line.substr(0, first));
  seen.target = std::string(line.substr(first + 1, second - first - 1));
  // `end` sits on the line break before the next field. For "GET / HTTP/1.1\r\nA: b\r\n\r\n" it
  // goes 14, 20, 22, npos; the empty pieces at the end have no colon and are skipped.
  while (end != std::string_view::npos) {
    const size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    seen.headers.Add(std::string(field.substr(0, colon)), std::string(value));
  }
  return seen;
}

}  // namespace

// The io_context comes first because the acceptor and the connections' sockets depend on it:
// members are destroyed in reverse, so `silent` and the acceptor go while it still exists.
struct ScriptedHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Script script;
  // Guards `seen`, which the loop thread fills and Requests() copies from the test's thread.
  mutable std::mutex mutex;
  std::vector<Seen> seen;
  std::thread thread;

  // Pending handlers hold the connection through a shared_ptr. A handler that returns without
  // starting another operation drops the last one, which closes the socket.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& server, tcp::socket s) : impl(server), socket(std::move(s)) {}
    Impl& impl;
    tcp::socket socket;
    // Head and body share this limit of 16842752 bytes; a head that does not end within it fails
    // the read, and the connection is dropped.
    asio::streambuf buffer{kMaxHead + 16 * 1024 * 1024};
    // A member because async_write only refers to these bytes, which must last until it completes.
    std::string answer;

    void Start() {
      asio::async_read_until(socket, buffer, "\r\n\r\n", [self = shared_from_this()](error_code ec, size_t head_size) {
        if (ec) return;
        std::string head(asio::buffers_begin(self->buffer.data()),
                         asio::buffers_begin(self->buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
        // The read may have gone past the empty line; what stays in the buffer is the start of the
        // body.
        self->buffer.consume(head_size);
        auto seen = ParseHead(head);
        if (!seen) return;
        const size_t length = std::stoul(seen->headers.Get("Content-Length").value_or("0"));
        const size_t have = self->buffer.size();
        auto on_body = [self, seen = std::move(*seen), length](error_code read_ec, size_t) mutable {
          if (read_ec) return;
          seen.body.assign(asio::buffers_begin(self->buffer.data()),
                           asio::buffers_begin(self->buffer.data()) + static_cast<std::ptrdiff_t>(length));
          self->Respond(std::move(seen));
        };
        // With a length of 10 and 4 bytes already here, 6 more are read; a body that has fully
        // arrived, or an empty one, is handled at once.
        if (have >= length) return on_body(error_code{}, 0);
        asio::async_read(self->socket, self->buffer, asio::transfer_exactly(length - have), std::move(on_body));
      });
    }

    void Respond(Seen seen) {
      {
        // The request is recorded before it is answered, so a client holding its answer can rely
        // on Requests() listing it. The lock ends before the script runs, so the script may call
        // Requests() itself.
        std::lock_guard lock(impl.mutex);
        impl.seen.push_back(seen);
      }
      auto answer_bytes = impl.script(seen);
      if (!answer_bytes) {
        // Without this reference the connection would be destroyed, and so closed, when the
        // handler returns.
        impl.silent.push_back(shared_from_this());
        return;
      }
      answer = std::move(*answer_bytes);
      // Closes whether or not the write succeeded; for an answer without a length, the close marks
      // the end of the body.
      asio::async_write(socket, asio::buffer(answer), [self = shared_from_this()](error_code, size_t) {
        error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket.close(ignored);
      });
    }
  };

  // Connections left without an answer, held open until the server goes (loop thread only).
  std::vector<std::shared_ptr<Connection>> silent;

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Connection>(*this, std::move(socket))->Start();
      // Each accept takes one client, so the next is started here; after an error the chain stops.
      Accept();
    });
  }
};

ScriptedHttpServer::ScriptedHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptedHttpServer::~ScriptedHttpServer() {
  // The loop must be stopped and its thread joined before Impl goes, since the handlers use it by
  // plain pointer or reference.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<ScriptedHttpServer>> ScriptedHttpServer::Start(Script script, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // A fixed port may still have connections of an earlier server in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Any client on the machine may have drawn the fixed port as its own local port; its TIME_WAIT
  // (a minute at most) blocks the port whatever this side sets, so wait that out.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(70);
  while (!ec) {
    impl->acceptor.bind(endpoint, ec);
    // Only a fixed port in use is tried again; success, another error, port 0 or the time limit
    // leaves the loop with `ec` as the bind set it.
    if (ec != asio::error::address_in_use || port == 0 || std::chrono::steady_clock::now() > giveUp) break;
    ec.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("scripted server: listen: " + ec.message());
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl->Accept();
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  return std::unique_ptr<ScriptedHttpServer>(new ScriptedHttpServer(std::move(impl)));
}

// Asks the socket, so a server started with port 0 reports the port it was given.
uint16_t ScriptedHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedHttpServer::Url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), target);
}

std::vector<ScriptedHttpServer::Seen> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::string ScriptedHttpServer::Answer(std::string_view status_line, std::string_view body,
                                       const std::vector<http::Header>& headers, bool close_delimited) {
  std::string out = fmt::format("{}\r\n", status_line);
  for (const auto& field : headers) out += fmt::format("{}: {}\r\n", field.name, field.value);
  // A body of "hi" gives "Content-Length: 2"; a close-delimited answer leaves the field out, and
  // the client reads until the connection ends.
  if (!close_delimited) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace qc::testing
