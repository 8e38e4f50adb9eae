#pragma once
// Route table with groups and a middleware chain. Dispatch order: a path that differs from a
// route only by a trailing slash is redirected (301 for GET, 307 otherwise) without the chain;
// a known route runs middleware then handler; anything else runs the middleware and then
// answers 404 "404 page not found".
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/http.h"

namespace qc::http {

class Engine;

// Where a route's handler runs, with the middleware chain in front of it. A handler that may
// block (it runs commands, waits, or has no time limit) starts at once on a thread of its own,
// never queued behind another (up to 64 at once, see ServerOptions; beyond that the request is
// answered 503). A quick one may run on the I/O thread that read its request, which spares two
// thread hand-overs but holds up every connection of that thread while it runs. A thread of its
// own is the default: a quick handler there costs microseconds, a blocking one run inline would
// stall the server.
enum class Runs { kOnPool, kInline };

class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path) const;
  void GET(std::string_view relative_path, Handler handler, Runs runs = Runs::kOnPool) const;
  void POST(std::string_view relative_path, Handler handler, Runs runs = Runs::kOnPool) const;
  void Handle(std::string_view method, std::string_view relative_path, Handler handler,
              Runs runs = Runs::kOnPool) const;
  const std::string& base_path() const { return base_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base) : engine_(engine), base_(std::move(base)) {}
  Engine* engine_;
  std::string base_;
};

class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Use(Handler middleware);
  RouterGroup Group(std::string_view relative_path);
  RouterGroup& root() { return root_; }

  // Runs one request through redirect / chain / route / 404.
  void ServeHTTP(Context& context) const;
  // How the request's handler runs. Requests without a route (redirects, 404) only pass the
  // middleware, which is quick.
  Runs HowRuns(const Request& request) const;
  // Every registered route as (method, full path), ordered by method, then path: what the API
  // description must list.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  friend class RouterGroup;
  struct Route {
    Handler handler;
    Runs runs;
  };
  void AddRoute(std::string method, std::string full_path, Handler handler, Runs runs);
  std::vector<Handler> middleware_;
  std::map<std::pair<std::string, std::string>, Route> routes_;  // (method, path)
  RouterGroup root_;
};

// Joins a group's path and a relative path the way route groups do ("/" + "/ws" -> "/ws").
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace qc::http
