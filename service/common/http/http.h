#pragma once
// Our narrow HTTP interface. Beast and Asio stay inside server.cpp; everything else
// (router, middleware, handlers) sees only these types.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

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
  const std::vector<Header>& all() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, percent-decoded (routes match on it)
  std::string query;   // raw text after '?', empty when there is none
  Headers headers;
  std::string body;
  std::string remote_address;
};

struct Response {
  int status = 0;  // 0 until something has been written
  Headers headers;
  std::string body;
};

// A WebSocket write that was started and not yet waited for.
class WebSocketWrite {
 public:
  // `abandon` is called when a waiter gives up on the write.
  WebSocketWrite(std::future<Status> done, std::function<void()> abandon)
      : done_(std::move(done)), abandon_(std::move(abandon)) {}
  // The write's outcome. One not finished by `deadline` is abandoned: the connection is closed
  // (a half-written frame leaves it unusable) and the write fails with "websocket write: i/o timeout".
  Status Wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::future<Status> done_;
  std::function<void()> abandon_;
};

// Gets a WebSocket write's outcome, once: on the WebSocket's I/O thread, or at once on the
// caller's thread when the write cannot even start.
using WriteDone = std::function<void(Status)>;

// An upgraded WebSocket connection. Read is for the handler's own thread; the writes and
// Close may be called from any thread.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WebSocket() = default;
  // Blocks until the next message; an error when the peer closed, sent a close frame or the read failed.
  virtual Result<Message> Read() = 0;
  // Starts writing one text message and returns at once, so that one thread can write to many
  // connections side by side. Messages go out in the order their writes were started.
  virtual void StartWrite(std::shared_ptr<const std::string> data, WriteDone done) = 0;
  // The same with an outcome to wait for.
  virtual WebSocketWrite StartWriteText(std::shared_ptr<const std::string> data) = 0;
  // One text message; fails when it cannot be written within `limit`.
  Status WriteText(std::string_view data, std::chrono::milliseconds limit) {
    return StartWriteText(std::make_shared<const std::string>(data)).Wait(std::chrono::steady_clock::now() + limit);
  }
  // Ends the network connection at once, without a closing handshake.
  virtual void Close() = 0;
};

// The server side of one connection as a handler needs it (implemented by the server).
class Connection {
 public:
  virtual ~Connection() = default;
  // Hands a request whose handshake headers were already checked over to the returned
  // WebSocket, which answers 101 when it is first read or written: a handler can register the
  // connection before its client can see it open. Once called, the connection no longer speaks
  // HTTP, whether or not the switch succeeded.
  virtual Result<std::shared_ptr<WebSocket>> Upgrade(const Request& request, const Headers& extra_headers) = 0;
};

class Context;
using Handler = std::function<void(Context&)>;

// One request on its way through the middleware chain to its handler.
class Context {
 public:
  Context(Request request, Connection* connection = nullptr)
      : request_(std::move(request)), connection_(connection) {}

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

  void SetChain(std::vector<Handler> chain) {
    chain_ = std::move(chain);
    index_ = 0;
  }

 private:
  Request request_;
  Response response_;
  Connection* connection_;
  std::vector<Handler> chain_;
  size_t index_ = 0;
  bool aborted_ = false;
  bool hijacked_ = false;
};

}  // namespace qc::http
