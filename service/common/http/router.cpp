/*
 * Registers handlers in a map keyed by exact method and path, and answers each request from it
 * with a handler, a redirect or a 404. Groups only build paths: each registration joins the
 * group's base with the relative path and ends in AddRoute. HowRuns and ServeHTTP look up the same
 * key, so the choice of thread agrees with the handler that then runs. Both read the route map
 * without a lock, and the chain refers to the middleware in place, so all registration must be
 * over before serving starts.
 */
#include "common/http/router.h"

#include "common/http/status_text.h"
#include "common/http/url.h"

namespace qc::http {
namespace {

// Lexical clean-up of a slash-separated path: no empty, "." or resolvable ".." elements.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` lets a path ending in a slash yield one last empty part, which is dropped: "/a/" gives
  // "", "a", "" and comes out as "/a".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // "/a/../b" becomes "/b". With nothing left to pop, a rooted path drops the ".." while a
      // relative one keeps it, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// One pass over the input, so the '&' of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The route path a request path would match with its trailing slash added or removed.
std::string TrailingSlashVariant(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

void RedirectTo(Context& c, const std::string& route_path) {
  const Request& request = c.request();
  // 307 makes the client repeat the method and body, which a 301 may turn into a GET.
  const int status = request.method == "GET" ? 301 : 307;
  // The route path is in decoded form and must be escaped again; the query was never decoded and
  // goes out as it came.
  std::string location = EscapePath(route_path);
  if (!request.query.empty()) location += "?" + request.query;
  c.response().headers.Set("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    c.response().headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    c.Write(status, "", "<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  } else {
    c.WriteStatus(status);
  }
}

void WriteNotFound(Context& c) {
  // The check makes a second call harmless, where another Write would append the text to the body
  // again.
  if (!c.written()) c.Write(404, "text/plain", "404 page not found");
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined = base.empty() ? CleanPath(relative) : CleanPath(std::string(base) + "/" + std::string(relative));
  // CleanPath drops a closing slash, but it tells routes apart: "/api" and "/ws/" give "/api/ws/".
  // The root already ends in one and gets no second.
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

RouterGroup RouterGroup::Group(std::string_view relative_path) const {
  return RouterGroup(engine_, JoinPaths(base_, relative_path));
}

void RouterGroup::GET(std::string_view relative_path, Handler handler, Runs runs) const {
  Handle("GET", relative_path, std::move(handler), runs);
}

void RouterGroup::POST(std::string_view relative_path, Handler handler, Runs runs) const {
  Handle("POST", relative_path, std::move(handler), runs);
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, Handler handler,
                         Runs runs) const {
  engine_->AddRoute(std::string(method), JoinPaths(base_, relative_path), std::move(handler), runs);
}

// The root group keeps a raw pointer to this engine, as do groups derived from it, so none may be
// used after the engine is gone.
Engine::Engine() : root_(this, "/") {}

void Engine::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

RouterGroup Engine::Group(std::string_view relative_path) { return root_.Group(relative_path); }

void Engine::AddRoute(std::string method, std::string full_path, Handler handler, Runs runs) {
  // A later registration of the same route replaces the earlier one.
  routes_[{std::move(method), std::move(full_path)}] = Route{std::move(handler), runs};
}

Runs Engine::HowRuns(const Request& request) const {
  // The method must match too: a HEAD request does not find a GET route.
  auto route = routes_.find({request.method, request.path});
  return route == routes_.end() ? Runs::kInline : route->second.runs;
}

std::vector<std::pair<std::string, std::string>> Engine::Routes() const {
  std::vector<std::pair<std::string, std::string>> routes;
  routes.reserve(routes_.size());
  for (const auto& entry : routes_) routes.push_back(entry.first);
  return routes;
}

void Engine::ServeHTTP(Context& c) const {
  const Request& request = c.request();

  if (auto route = routes_.find({request.method, request.path}); route != routes_.end()) {
    c.SetChain(middleware_, &route->second.handler);
    c.Next();
    if (!c.written()) c.WriteStatus(200);  // a handler that wrote nothing still answers 200
    return;
  }

  // The redirect goes out before any middleware runs, so it carries none of their headers.
  if (request.method != "CONNECT" && request.path != "/") {
    std::string variant = TrailingSlashVariant(request.path);
    if (routes_.contains({request.method, variant})) {
      RedirectTo(c, variant);
      return;
    }
  }

  // The 404 is the chain's last step so that logging middleware sees its status; the
  // second call covers a middleware that aborted without writing.
  static const Handler kNotFound = WriteNotFound;
  // The chain keeps only a pointer to this last step, hence a static rather than a local.
  c.SetChain(middleware_, &kNotFound);
  c.Next();
  WriteNotFound(c);
}

}  // namespace qc::http
