// WebSocket connections after the upgrade. Beast streams are not thread-safe, so every stream
// lives on one io_context that a single thread runs; Read, the writes and Close hand their work to
// that thread and wait (or not) for its outcome.
#include "common/http/websocket_session.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/http/server_text.h"

namespace qc::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr size_t kMaxQueuedWrites = 64;  // per connection; more waiting writes fail at once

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

std::unexpected<Error> ClosedFailure() { return Fail(std::string(kClosedText)); }

void CloseNative(tcp::socket::native_handle_type handle) {
#ifdef _WIN32
  ::closesocket(handle);
#else
  ::close(handle);
#endif
}

// The io_context of every upgraded connection and the thread that runs it. Made on first use and
// kept for the life of the process: handler threads holding a WebSocket may outlive any server.
class WebSocketIo {
 public:
  static WebSocketIo* Get() {
    static WebSocketIo* io = Make();
    return io;
  }
  asio::io_context& context() { return ioc_; }

  // Runs `work` on the I/O thread, after everything submitted before it. A broadcast submits one
  // write per client in a burst; the burst costs one wake-up of the I/O thread, not one each.
  void Submit(std::function<void()> work) {
    bool wake;
    {
      std::lock_guard lock(submitted_mutex_);
      wake = submitted_.empty();
      submitted_.push_back(std::move(work));
    }
    if (wake) asio::post(ioc_, [this] { RunSubmitted(); });
  }

 private:
  static WebSocketIo* Make() {
    auto* io = new WebSocketIo();  // never destroyed, see above
    try {
      std::thread([io] { io->Run(); }).detach();
    } catch (const std::exception& e) {
      fmt::print(stderr, "[HTTP] cannot start the WebSocket I/O thread: {}\n", e.what());
      delete io;
      return nullptr;
    }
    return io;
  }

  void Run() {
    for (;;) {  // the work guard keeps run() going; only a throwing handler ends it early
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        fmt::print(stderr, "[HTTP] WebSocket handler failed: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "[HTTP] WebSocket handler failed\n");
      }
    }
  }

  void RunSubmitted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(submitted_mutex_);
      batch.swap(submitted_);
    }
    for (auto& work : batch) work();
  }

  std::mutex submitted_mutex_;
  std::vector<std::function<void()>> submitted_;  // non-empty: a RunSubmitted is posted
  asio::io_context ioc_{1};  // run by one thread; posting from others is safe
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(ioc_)};
};

// State of one upgraded connection. Everything but the atomics and the members under `mutex_` is
// touched only on the I/O thread.
class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  WsCore(tcp::socket socket, WebSocketIo& io, Handshake handshake,
         std::chrono::milliseconds limit)
      : io_(io), ws_(beast::tcp_stream(std::move(socket))), handshake_(std::move(handshake)),
        handshake_limit_(limit) {}

  Result<WebSocket::Message> Read() {
    if (closed_) return ClosedFailure();
    bool idle = false;
    if (!reading_.compare_exchange_strong(idle, true)) return Fail("websocket: concurrent reads are not supported");
    auto done = std::make_shared<std::promise<Result<WebSocket::Message>>>();
    auto future = done->get_future();
    io_.Submit([self = shared_from_this(), done] { self->StartRead(done); });
    auto result = future.get();  // Close() or the peer ends the read
    reading_ = false;
    return result;
  }

  void StartWrite(std::shared_ptr<const std::string> text, WriteDone done) {
    if (closed_) return done(ClosedFailure());
    {
      std::lock_guard lock(mutex_);
      if (queued_ >= kMaxQueuedWrites) return done(Fail("websocket: too many writes are waiting"));
      ++queued_;
    }
    io_.Submit([self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
      self->QueueWrite(std::move(text), std::move(done));
    });
  }

  void Close() {
    closed_ = true;
    io_.Submit([self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  struct PendingWrite {
    std::shared_ptr<const std::string> text;
    WriteDone done;
  };

  void Configure(const Headers& extra_headers) {
    error_code ignored;
    // Events are small and often come in pairs; Nagle would hold the second back for an ACK.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([extra = extra_headers](websocket::response_type& response) {
      response.erase(bhttp::field::server);
      for (const auto& field : extra.all()) {
        if (IsTokenName(field.name)) response.insert(field.name, OneLine(field.value));
      }
    }));
    ws_.write_buffer_bytes(1024);
    ws_.auto_fragment(true);
  }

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
    const std::string reason = ClosedReason();
    while (queue_.size() > in_flight) {
      Finish(queue_.back().done, Fail(reason));
      queue_.pop_back();
    }
    if (auto read = std::exchange(pending_read_, nullptr)) read->set_value(Fail(reason));
  }

  void StartRead(const std::shared_ptr<std::promise<Result<WebSocket::Message>>>& done) {
    if (dead_) {
      done->set_value(Fail(ClosedReason()));
      return;
    }
    if (!accepted_) {
      pending_read_ = done;
      return StartHandshake();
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

  void QueueWrite(std::shared_ptr<const std::string> text, WriteDone done) {
    if (dead_) {
      Finish(done, ClosedFailure());
      return;
    }
    queue_.push_back({std::move(text), std::move(done)});
    if (!accepted_) return StartHandshake();
    if (!writing_) WriteFront();
  }

  // Why reads and writes fail once the connection is closed: a failed handshake says so.
  std::string ClosedReason() const {
    return handshake_error_.empty() ? std::string(kClosedText) : handshake_error_;
  }

  // Answers the upgrade request once; reads and writes wait for it.
  void StartHandshake() {
    if (handshaking_) return;
    handshaking_ = true;
    auto request = std::make_shared<bhttp::request<bhttp::empty_body>>(bhttp::verb::get, handshake_.target, 11);
    request->set(bhttp::field::host, OneLine(handshake_.host));
    request->set(bhttp::field::connection, "Upgrade");
    request->set(bhttp::field::upgrade, "websocket");
    request->set(bhttp::field::sec_websocket_version, "13");
    request->set(bhttp::field::sec_websocket_key, handshake_.key);
    Configure(handshake_.extra_headers);
    beast::get_lowest_layer(ws_).expires_after(handshake_limit_);
    ws_.async_accept(*request, [self = shared_from_this(), request](error_code ec) {
      if (self->dead_) return;  // CloseNow has failed what was waiting
      beast::get_lowest_layer(self->ws_).expires_never();
      if (ec) {
        self->handshake_error_ = "websocket: " + ErrorText(ec);
        return self->CloseNow();
      }
      self->accepted_ = true;
      if (auto read = std::exchange(self->pending_read_, nullptr)) self->StartRead(read);
      if (!self->queue_.empty() && !self->writing_) self->WriteFront();
    });
  }

  void WriteFront() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front().text), [self = shared_from_this()](error_code ec, size_t) {
      PendingWrite item = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) {
        self->Finish(item.done, self->dead_ ? ClosedFailure() : Fail(ErrorText(ec)));
        self->CloseNow();
        return;
      }
      self->Finish(item.done, {});
      if (!self->queue_.empty() && !self->dead_) self->WriteFront();
    });
  }

  void Finish(const WriteDone& done, Status status) {
    {
      std::lock_guard lock(mutex_);
      --queued_;
    }
    done(std::move(status));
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

  WebSocketIo& io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer read_buffer_;
  std::deque<PendingWrite> queue_;
  bool writing_ = false;
  bool dead_ = false;
  const Handshake handshake_;
  const std::chrono::milliseconds handshake_limit_;
  bool handshaking_ = false;
  bool accepted_ = false;
  std::string handshake_error_;
  std::shared_ptr<std::promise<Result<WebSocket::Message>>> pending_read_;  // waiting for the handshake

  std::atomic<bool> closed_{false};
  std::atomic<bool> reading_{false};
  std::mutex mutex_;
  size_t queued_ = 0;
};

// What handlers hold; dropping it closes the connection.
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
  ~BeastWebSocket() override { core_->Close(); }
  Result<Message> Read() override { return core_->Read(); }
  void StartWrite(std::shared_ptr<const std::string> data, WriteDone done) override {
    core_->StartWrite(std::move(data), std::move(done));
  }
  WebSocketWrite StartWriteText(std::shared_ptr<const std::string> data) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto future = done->get_future();
    core_->StartWrite(std::move(data), [done](Status status) { done->set_value(std::move(status)); });
    return WebSocketWrite(std::move(future), [weak = std::weak_ptr<WsCore>(core_)] {
      if (auto core = weak.lock()) core->Close();
    });
  }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<WsCore> core_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> AdoptSocket(tcp::socket& socket, Handshake handshake,
                                               std::chrono::milliseconds limit) {
  WebSocketIo* io = WebSocketIo::Get();
  if (io == nullptr) return Fail("websocket: no I/O thread");
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return Fail("websocket: " + ErrorText(ec));
  const auto handle = socket.release(ec);
  if (ec) return Fail("websocket: " + ErrorText(ec));
  tcp::socket moved(io->context());
  moved.assign(protocol, handle, ec);
  if (ec) {
    CloseNative(handle);
    return Fail("websocket: " + ErrorText(ec));
  }
  return std::make_shared<BeastWebSocket>(
      std::make_shared<WsCore>(std::move(moved), *io, std::move(handshake), limit));
}

}  // namespace qc::http::detail
