// WebSocket connections after the upgrade, on the server's I/O threads. Each connection is served
// by the one thread of its loop; calls from other threads are posted to the loop's inbox.
//
// Frames are written and read by us on the plain socket (websocket_frames.*), not by Beast's
// websocket stream: server frames are unmasked, so a broadcast hands every client the same
// encoded bytes, and since whole frames (data, pong, close alike) go through one queue, a control
// frame never lands inside a data frame. An idle connection holds no read buffer: it waits for
// the socket to become readable and then reads into a buffer of the I/O thread.
#include "common/http/websocket_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <utility>
#include <vector>

#include "common/http/moving_deadline.h"
#include "common/http/server_text.h"
#include "common/http/websocket_frames.h"

namespace qc::http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBuffersPerWrite = 64;          // frames gathered into one send
constexpr auto kCloseDrainLimit = std::chrono::seconds(1);  // for our close frame, and then for the peer's end
constexpr size_t kKeptInputCapacity = 1024;         // more is given back once a message is taken
constexpr const char* kTimeoutText = "websocket write: i/o timeout";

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

// What the I/O thread reads into; a connection keeps only bytes of frames not yet complete.
std::array<char, 16 * 1024>& ReadScratch() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WebSocketSettings settings, ConnectionSlot slot)
      : socket_(std::move(socket)), settings_(std::move(settings)), slot_(std::move(slot)),
        write_timer_(socket_.get_executor(),
                     [this] { return closed_ || queue_.empty() ? MovingDeadline::kNone : EarliestDeadline(); },
                     [this] { CloseNow(kTimeoutText); }),
        drain_timer_(socket_.get_executor()),
        reader_(settings_.max_message_bytes) {
    error_code ignored;
    // Events are small and often come in pairs; Nagle would hold the second back for an ACK.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
  }

  // Who hears of failed broadcast writes: set once, before the session is used.
  void SetHandle(std::weak_ptr<WebSocket> handle) { handle_ = std::move(handle); }

  // The members below run on the session's loop.

  void Read(WebSocket::ReadDone done) {
    Begin();
    if (!read_end_.empty()) return done(Fail(read_end_));
    if (read_done_) return done(Fail("websocket: concurrent reads are not supported"));
    read_done_ = std::move(done);
    ProcessInput();
  }

  // `done` gets the outcome; without it, `failed` gets a failure with the session's handle.
  void Write(const std::shared_ptr<const std::string>& bytes, Clock::time_point deadline, WriteDone done,
             const std::shared_ptr<const WebSocket::WriteFailed>& failed = nullptr) {
    Begin();
    if (closed_ || closing_) return Tell(done, failed, Fail(closed_ ? write_end_ : std::string(kClosedText)));
    if (queued_bytes_ > 0 && queued_bytes_ + bytes->size() > settings_.max_queued_bytes) {
      // A client this far behind is not reading; dropping a frame would corrupt its stream.
      Tell(done, failed, Fail("websocket: write queue is full"));
      return CloseNow("websocket: write queue is full");
    }
    if (queue_.empty() && writing_count_ == 0) {
      // Nothing ahead of it: a frame the socket takes at once is never queued.
      error_code ec;
      const size_t n = socket_.write_some(asio::buffer(*bytes), ec);
      if (!ec && n == bytes->size()) return Tell(done, failed, {});
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        Tell(done, failed, Fail(ErrorText(ec)));
        return CloseNow(ErrorText(ec));
      }
      front_sent_ = ec ? 0 : n;
    }
    Queue(bytes, deadline, std::move(done), false, failed);
  }

  // A closing handshake under way (our close frame queued or sent) is let finish: it ends the
  // connection within its own limits, and the peer then reads our close code, not a reset.
  void Close() {
    if (!closing_) CloseNow(std::string(kClosedText));
  }

  void CloseNow(std::string write_reason) {
    if (closed_) return;
    closed_ = true;
    write_end_ = std::move(write_reason);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    write_timer_.Stop();
    drain_timer_.cancel();
    slot_.Release();
    // Frames being written stay alive in `writing_` until their send completes (aborted).
    auto queue = std::exchange(queue_, {});
    queued_bytes_ = 0;
    for (auto& out : queue) Tell(out.done, out.failed, Fail(write_end_));
    EndReading(std::string(kClosedText));
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> bytes;
    Clock::time_point deadline;
    WriteDone done;        // null for frames of our own (101, pong, close) and broadcasts
    bool closes = false;   // our close frame: nothing follows it
    std::shared_ptr<const WebSocket::WriteFailed> failed;  // a broadcast's failure report
  };

  void Tell(const WriteDone& done, const std::shared_ptr<const WebSocket::WriteFailed>& failed, const Status& status) {
    if (done) return done(status);
    if (!failed || status) return;
    if (auto handle = handle_.lock()) (*failed)(handle, status.error());
  }

  // The 101 answer goes out on the first read or write, ahead of everything else.
  void Begin() {
    if (begun_) return;
    begun_ = true;
    Queue(std::make_shared<const std::string>(std::exchange(settings_.handshake_answer, {})),
          Clock::now() + settings_.handshake_limit, nullptr);
  }

  void Queue(std::shared_ptr<const std::string> bytes, Clock::time_point deadline, WriteDone done, bool closes = false,
             std::shared_ptr<const WebSocket::WriteFailed> failed = nullptr) {
    if (closed_ || closing_) return;
    queued_bytes_ += bytes->size();
    closing_ = closes;
    queue_.push_back(Out{std::move(bytes), deadline, std::move(done), closes, std::move(failed)});
    WriteQueued();
    // Still queued (FIFO: when anything is left, this frame is): its time limit starts to count.
    if (!closed_ && !queue_.empty()) ArmWriteTimer(deadline);
  }

  // Our close frame, then the peer's end of the connection (or the drain limit).
  void QueueClose(std::string frame) {
    Queue(std::make_shared<const std::string>(std::move(frame)), Clock::now() + kCloseDrainLimit, nullptr,
          /*closes=*/true);
  }

  // What the socket takes at once is written right here, which is most writes: they need no
  // operation of their own. The rest goes out asynchronously.
  void WriteQueued() {
    while (writing_count_ == 0 && !queue_.empty() && !closed_) {
      const std::string& bytes = *queue_.front().bytes;
      error_code ec;
      const size_t n = socket_.write_some(asio::buffer(bytes) + front_sent_, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return CloseNow(ErrorText(ec));
      front_sent_ += n;
      if (front_sent_ < bytes.size()) break;  // the socket's buffer is full
      front_sent_ = 0;
      if (!FrameWritten()) return;
    }
    if (writing_count_ > 0 || queue_.empty() || closed_) return;
    auto written = [self = shared_from_this()](error_code ec, size_t) { self->Written(ec); };
    const size_t skip = std::exchange(front_sent_, 0);  // the part of the front frame already sent
    if (queue_.size() == 1 || queue_.front().closes) {  // no buffer sequence to build
      writing_.push_back(queue_.front().bytes);
      writing_count_ = 1;
      return asio::async_write(socket_, asio::buffer(*queue_.front().bytes) + skip, std::move(written));
    }
    std::vector<asio::const_buffer> buffers;
    for (const Out& out : queue_) {
      if (writing_count_ == kMaxBuffersPerWrite) break;
      buffers.emplace_back(asio::buffer(*out.bytes) + (buffers.empty() ? skip : 0));
      writing_.push_back(out.bytes);
      ++writing_count_;
      if (out.closes) break;
    }
    asio::async_write(socket_, buffers, std::move(written));
  }

  // Takes the wholly written front frame off the queue; false when nothing more may be written.
  bool FrameWritten() {
    Out out = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= out.bytes->size();
    if (out.done) out.done({});
    if (closed_) return false;  // a callback closed the connection
    if (out.closes) {
      Drain();
      return false;
    }
    return true;
  }

  void Written(error_code ec) {
    const size_t count = std::exchange(writing_count_, 0);
    writing_.clear();
    if (closed_) return;  // CloseNow has failed every queued frame already
    if (ec) return CloseNow(ErrorText(ec));
    for (size_t i = 0; i < count; ++i) {
      if (!FrameWritten()) return;
    }
    WriteQueued();
  }

  // One timer for the whole queue, at the earliest deadline: writes that finish in time cost no
  // timer operation of their own.
  void ArmWriteTimer(Clock::time_point deadline) { write_timer_.Expect(deadline, shared_from_this()); }

  Clock::time_point EarliestDeadline() const {
    auto earliest = Clock::time_point::max();
    for (const Out& out : queue_) earliest = std::min(earliest, out.deadline);
    return earliest;
  }

  // Parses what has arrived until a read can be answered; waits for more otherwise.
  void ProcessInput() {
    while (read_done_ && !closed_) {
      size_t consumed = 0;
      FrameEvent event = reader_.Next(input_, consumed);
      input_.erase(0, consumed);
      switch (event.kind) {
        case FrameEvent::kNeedMore:
          if (consumed > 0) continue;  // a fragment was taken in
          return WaitReadable();
        case FrameEvent::kMessage:
          if (input_.empty() && input_.capacity() > kKeptInputCapacity) std::string().swap(input_);
          Deliver(WebSocket::Message{std::move(event.payload), event.binary});
          return;
        case FrameEvent::kPing:
          Queue(std::make_shared<const std::string>(EncodeFrame(Opcode::kPong, event.payload)),
                Clock::now() + settings_.handshake_limit, nullptr);
          continue;
        case FrameEvent::kPong:
          continue;
        case FrameEvent::kClose: {
          // The closing handshake: our close frame answers with the peer's code.
          QueueClose(event.close_code == 1005 ? EncodeFrame(Opcode::kClose, {}) : EncodeClose(event.close_code));
          std::string text = fmt::format("websocket: close {}{}", event.close_code, CloseCodeText(event.close_code));
          if (!event.payload.empty()) text += ": " + event.payload;
          return EndReading(std::move(text));
        }
        case FrameEvent::kFailure:
          QueueClose(EncodeClose(event.close_code));
          return EndReading(std::move(event.payload));
      }
    }
  }

  void WaitReadable() {
    if (waiting_readable_) return;
    waiting_readable_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->waiting_readable_ = false;
      if (self->closed_) return;
      if (ec) {
        self->EndReading(ErrorText(ec));
        return self->CloseNow(std::string(kClosedText));
      }
      self->ReadAvailable();
    });
  }

  void ReadAvailable() {
    auto& scratch = ReadScratch();
    error_code ec;
    const size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec) {
      const bool eof = ec == asio::error::eof;
      EndReading(eof ? "websocket: close 1006 (abnormal closure): unexpected EOF" : ErrorText(ec));
      return CloseNow(std::string(kClosedText));
    }
    input_.append(scratch.data(), n);
    ProcessInput();
  }

  void Deliver(Result<WebSocket::Message> result) {
    auto done = std::exchange(read_done_, nullptr);
    if (done) done(std::move(result));
  }

  // No message follows: the waiting read and every later one fail with `reason`.
  void EndReading(std::string reason) {
    if (read_end_.empty()) read_end_ = std::move(reason);
    std::string().swap(input_);
    Deliver(Fail(read_end_));
  }

  // After our close frame: tell the peer we send no more and take what it still sends until it
  // ends its side, so that it reads our close frame rather than a reset.
  void Drain() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain_timer_.expires_after(kCloseDrainLimit);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->CloseNow(std::string(kClosedText));
    });
    DrainSome();
  }

  void DrainSome() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      error_code read_ec = ec;
      for (int i = 0; i < 64 && !read_ec; ++i) self->socket_.read_some(asio::buffer(ReadScratch()), read_ec);
      if (!read_ec || read_ec == asio::error::would_block || read_ec == asio::error::try_again) return self->DrainSome();
      self->CloseNow(std::string(kClosedText));
    });
  }

  tcp::socket socket_;
  std::weak_ptr<WebSocket> handle_;
  WebSocketSettings settings_;
  ConnectionSlot slot_;
  MovingDeadline write_timer_;
  asio::steady_timer drain_timer_;
  FrameReader reader_;

  bool begun_ = false;
  bool closing_ = false;  // our close frame is queued: nothing more is written
  bool closed_ = false;   // the socket is closed
  std::string write_end_;  // why writes fail once closed

  std::deque<Out> queue_;  // front: being written (`writing_count_` of them) or next
  size_t queued_bytes_ = 0;
  size_t writing_count_ = 0;
  size_t front_sent_ = 0;  // bytes of the front frame written before an asynchronous write took over
  std::vector<std::shared_ptr<const std::string>> writing_;  // the bytes of the send in flight

  std::string input_;  // bytes of frames not complete yet
  bool waiting_readable_ = false;
  WebSocket::ReadDone read_done_;
  std::string read_end_;  // set once reading has ended
};

// What handlers hold; dropping the last one closes the connection.
class Handle final : public WebSocket {
 public:
  Handle(std::shared_ptr<IoLoop> loop, std::shared_ptr<Session> session)
      : loop_(std::move(loop)), session_(std::move(session)) {}
  ~Handle() override { Close(); }

  void StartRead(ReadDone done) override {
    asio::post(loop_->inbox, [session = session_, done = std::move(done)]() mutable {
      session->Read(std::move(done));
    });
  }

  void StartWrite(std::shared_ptr<const WebSocketFrame> frame, std::chrono::milliseconds limit, WriteDone done) override {
    asio::post(loop_->inbox, [session = session_, bytes = Bytes(frame), deadline = Clock::now() + limit,
                              done = std::move(done)]() mutable {
      session->Write(std::move(bytes), deadline, std::move(done));
    });
  }

  // The frame's own bytes, shared: no copy per client.
  static std::shared_ptr<const std::string> Bytes(const std::shared_ptr<const WebSocketFrame>& frame) {
    return std::shared_ptr<const std::string>(frame, &frame->bytes());
  }

  IoLoop* loop() const { return loop_.get(); }
  const std::shared_ptr<IoLoop>& shared_loop() const { return loop_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  void Close() override {
    asio::post(loop_->inbox, [session = session_] { session->Close(); });
  }

 private:
  std::shared_ptr<IoLoop> loop_;  // first: outlives the session, whose socket needs it
  std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<WebSocket> StartWebSocket(tcp::socket socket, WebSocketSettings settings, ConnectionSlot slot,
                                          std::shared_ptr<IoLoop> loop) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(settings), std::move(slot));
  auto handle = std::make_shared<Handle>(std::move(loop), session);
  session->SetHandle(handle);
  return handle;
}

}  // namespace qc::http::detail

namespace qc::http {

void WebSocket::StartWriteToAll(std::vector<std::shared_ptr<WebSocket>> clients,
                                std::shared_ptr<const WebSocketFrame> frame, std::chrono::milliseconds limit,
                                WriteFailed failed) {
  namespace asio = boost::asio;
  using detail::Handle;
  using detail::IoLoop;
  using detail::Session;
  auto shared_failed = std::make_shared<const WriteFailed>(std::move(failed));
  // One hand-over per I/O loop instead of one per client: the loop's thread queues the frame to
  // each of its clients in one go. Each loop's inbox keeps the calls in order.
  struct Batch {
    std::shared_ptr<IoLoop> loop;
    std::vector<std::shared_ptr<Session>> sessions;
  };
  std::vector<Batch> batches;
  for (const auto& client : clients) {
    auto* handle = dynamic_cast<Handle*>(client.get());
    if (handle == nullptr) {  // a WebSocket of another kind: one write of its own
      client->StartWrite(frame, limit, [shared_failed, weak = std::weak_ptr(client)](Status status) {
        if (status) return;
        if (auto client = weak.lock()) (*shared_failed)(client, status.error());
      });
      continue;
    }
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.loop.get() == handle->loop(); });
    if (batch == batches.end()) batch = batches.insert(batches.end(), Batch{handle->shared_loop(), {}});
    batch->sessions.push_back(handle->session());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto bytes = Handle::Bytes(frame);
  for (auto& batch : batches) {
    auto& inbox = batch.loop->inbox;
    asio::post(inbox, [sessions = std::move(batch.sessions), bytes, deadline, shared_failed] {
      for (const auto& session : sessions) session->Write(bytes, deadline, nullptr, shared_failed);
    });
  }
}

}  // namespace qc::http
