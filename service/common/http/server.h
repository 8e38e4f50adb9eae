#pragma once
// The HTTP/WebSocket server on Beast's asynchronous model: a few I/O threads, each with an event
// loop of its own, serve every connection, each a session object with timers for its limits; no connection has a
// thread of its own. Handlers of routes that may block each run on a thread of a worker pool,
// started when needed up to a cap (see Runs in router.h), so they hold up neither accepting nor
// other requests, blocking ones included, nor WebSocket traffic.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/http/router.h"

namespace qc::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  size_t max_body_bytes = 8 * 1024 * 1024;   // larger bodies answer 413
  size_t max_header_bytes = 64 * 1024;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};    // reading one request, not running its handler
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};   // keep-alive connection waiting for its next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};   // writing one answer to a client
  // Further connections are closed at once. The desktop UI needs a handful; the cap only stops a
  // runaway local client from taking memory.
  size_t max_connections = 4096;
  size_t io_threads = 0;         // 0: one per core, at most 4; Serve's caller is one of them
  // Blocking handlers running at once, each on a thread of its own; a request past that is
  // answered 503 at once. None ever waits for a thread: it would wait behind unrelated ones,
  // which may hang in a command. The cap only keeps a runaway client from taking every thread.
  size_t max_blocking_handlers = 64;
  size_t websocket_max_message_bytes = 64 * 1024;       // a larger client message closes with 1009
  size_t websocket_max_queued_bytes = 4 * 1024 * 1024;  // outgoing bytes a client may fall behind
  // Looks up who is at the other end of each accepted connection (Request::peer) before reading
  // its first request: the account that owns the peer's socket at once; for an account that is
  // not privileged and that `may_call` admits, the processes holding the socket too, on a thread
  // of its own so the I/O threads never wait for it.
  bool identify_peers = false;
  // Whether an unprivileged account (a PeerProcess with the account fields only) may call at
  // all, and why not: its programs are looked up only when it may, and otherwise the reason
  // becomes Request::peer's error. Null admits every account. Runs on the lookup thread, so it
  // may take a moment.
  std::function<Status(const platform::PeerProcess&)> may_call = nullptr;
  // Per unprivileged account: open connections (further ones are closed at once), and program
  // lookups per second (further connections are refused until the rate allows).
  size_t max_connections_per_account = 64;
  double lookups_per_second_per_account = 32;
  // Descriptors read in one program lookup at most; past that the connection is refused.
  size_t max_descriptors_per_lookup = 16384;
};

// The engine must outlive the server and every handler it runs. Destroying the server stops the
// I/O threads, closes the listener and every connection (a WebSocket held by a handler stays
// usable as an object, its operations fail), and waits up to a few seconds for running handlers.
class Server {
 public:
  Server(const Engine& engine, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();
  // Binds and listens; an error when the address cannot be taken.
  Status Listen();
  // Starts the I/O threads and the worker pool and accepts until Shutdown(); returns when the
  // listener is closed (at once without Listen()). Open connections are served on.
  void Serve();
  // Closes the listener from any thread; open connections are served to their end.
  void Shutdown();
  // Runs `task` on an I/O thread once Serve runs, and then every `period` until the server goes:
  // periodic work without a thread of its own. It must not block. Call it before Serve.
  void Every(std::chrono::milliseconds period, std::function<void()> task);
  uint16_t bound_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `task` on this thread once the I/O loop that runs here has served what is ready now;
// false, and nothing runs, on a thread that runs no I/O loop. For work worth doing once per round
// of a busy loop rather than once per request. Should the loop be torn down first, `task` is
// destroyed without running.
bool AfterThisRound(std::function<void()> task);

}  // namespace qc::http
