#pragma once
// Our narrow HTTP interface. Beast and Asio stay inside server.cpp; everything else
// (router, middleware, handlers) sees only these types.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qc::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  void Reserve(size_t count) { fields_.reserve(count); }
  const std::vector<Header>& all() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// The process at the other end of a request's connection, or why it is not known.
using PeerLookup = Result<platform::PeerProcess>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, percent-decoded (routes match on it)
  std::string query;   // raw text after '?', empty when there is none
  Headers headers;
  std::string body;
  std::string remote_address;
  // Looked up once per connection when the server identifies its peers
  // (ServerOptions::identify_peers) and shared by the connection's requests; null otherwise.
  std::shared_ptr<const PeerLookup> peer;
};

struct Response {
  int status = 0;  // 0 until something has been written
  Headers headers;
  std::string body;
};

// One server-to-client text message as a frame on the wire. Server frames are not masked, so a
// broadcast builds its frame once and every client is sent the same bytes.
class WebSocketFrame {
 public:
  static std::shared_ptr<const WebSocketFrame> Text(std::string_view text);
  const std::string& bytes() const { return bytes_; }

 private:
  explicit WebSocketFrame(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// Gets a WebSocket write's outcome, once, on an I/O thread (never inside the call that started
// the write, so the caller may hold its own locks). It must not block.
using WriteDone = std::function<void(Status)>;

// An upgraded WebSocket connection, served by the server's I/O threads without a thread of its
// own. Every member may be called from any thread.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  // Gets the next message, or why the connection ended, once, on an I/O thread. It must not block.
  using ReadDone = std::function<void(Result<Message>)>;

  virtual ~WebSocket() = default;
  // Reads the next message. One read at a time: nothing more is read from the client until the
  // next call, which is how a receiver that is not ready holds a client back.
  virtual void StartRead(ReadDone done) = 0;
  // Queues a frame after those queued before it. A frame not wholly written within `limit` of
  // being queued closes the connection and fails with "websocket write: i/o timeout", as do the
  // frames behind it. The bytes queued per connection are bounded: a frame that does not fit
  // closes the connection too.
  virtual void StartWrite(std::shared_ptr<const WebSocketFrame> frame, std::chrono::milliseconds limit,
                          WriteDone done) = 0;
  // Gets a failed write of StartWriteToAll with its client, on an I/O thread. It must not block.
  using WriteFailed = std::function<void(const std::shared_ptr<WebSocket>& client, const Error& error)>;
  // StartWrite of one frame to many clients, handed to the I/O threads in one go rather than one
  // wake-up per client; only failures are reported. Every client gets the frames of successive
  // calls in the order of the calls.
  static void StartWriteToAll(std::vector<std::shared_ptr<WebSocket>> clients,
                              std::shared_ptr<const WebSocketFrame> frame, std::chrono::milliseconds limit,
                              WriteFailed failed);
  // One text message, waited for; not for an I/O thread (a read or write callback).
  Status WriteText(std::string_view text, std::chrono::milliseconds limit);
  // Ends the network connection at once, without a closing handshake (one the peer or a
  // protocol error started is let finish, within a second).
  virtual void Close() = 0;
};

// The server side of one connection as a handler needs it (implemented by the server).
class Connection {
 public:
  virtual ~Connection() = default;
  // Hands a request whose handshake headers were already checked over to the returned
  // WebSocket, which answers 101 when it is first read or written to: a handler can register the
  // connection before its client can see it open. Once called, the connection no longer speaks
  // HTTP, whether or not the switch succeeded.
  virtual Result<std::shared_ptr<WebSocket>> Upgrade(const Request& request, const Headers& extra_headers) = 0;
};

class WorkerPool;
class Context;
using Handler = std::function<void(Context&)>;

// One request on its way through the middleware chain to its handler.
class Context {
 public:
  Context(Request request, Connection* connection = nullptr, std::shared_ptr<WorkerPool> workers = nullptr)
      : request_(std::move(request)), connection_(connection), workers_(std::move(workers)) {
    // Room for the standard chain's headers at once, rather than growing one by one (and short
    // of 1 KiB, which would make the allocator tidy up on every request).
    response_.headers.Reserve(15);
  }

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Runs the remaining steps of the chain (middleware calls it to pass the request on).
  void Next();
  // No further step of the chain runs after the current one.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // Status line and body; Content-Type is set unless the answer already has one. A second
  // Write keeps the first status and appends its body.
  void Write(int status, std::string_view content_type, std::string body);
  void WriteStatus(int status) { response_.status = status; }
  bool written() const { return response_.status != 0 || hijacked_; }

  // Switches the connection to WebSocket; afterwards nothing more is written over HTTP.
  // An invalid handshake is answered here (400 or 405 with the status text as body, sent
  // after the chain like any answer) and returned as an error.
  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Headers& extra_headers = {});
  bool hijacked() const { return hijacked_; }

  // The server's pool for work that may block, for callbacks that run on an I/O thread; null
  // for a request not served by a server.
  const std::shared_ptr<WorkerPool>& workers() const { return workers_; }

  void SetChain(std::vector<Handler> chain) {
    owned_ = std::move(chain);
    SetChain(owned_, nullptr);
  }
  // The same without copies: the steps (and `last`, run after them unless null) must outlive the
  // request, as the engine's middleware and routes do.
  void SetChain(std::span<const Handler> steps, const Handler* last) {
    steps_ = steps;
    last_ = last;
    index_ = 0;
  }

 private:
  Request request_;
  Response response_;
  Connection* connection_;
  std::shared_ptr<WorkerPool> workers_;
  std::vector<Handler> owned_;
  std::span<const Handler> steps_;
  const Handler* last_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  bool hijacked_ = false;
};

}  // namespace qc::http
