// Requests as a local program or a web page sends them, in process: the bytes go through the
// engine's parser (Beast's, with the server's limits, fed in pieces as a socket would), the
// target's decoding, and then the real middleware chain and route table of either service. The
// first byte picks the service, who is calling and how the bytes arrive.
//
// Routes whose handlers reach the machine (commands, the service manager, the other service,
// the update feed, the bundle) are answered by a stand-in step after the chain; the connect runs
// whole, its OpenVPN side a fake whose launch fails. Whatever the bytes, nothing reaches a handler
// for a caller the caller check refuses, or for a browser's page load.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/http/http.h"
#include "common/http/router.h"
#include "common/http/url.h"
#include "common/platform/peer_process.h"
#include "fake_websocket.h"
#include "harness.h"
#include "helper/router.h"
#include "service/modules/session/session_registry.h"
#include "service/modules/socket/socket.h"
#include "service/router.h"

namespace {

namespace bhttp = boost::beast::http;
using qc::fuzz::Require;
using qc::fuzz::Violated;

constexpr size_t kMaxHeaderBytes = 64 * 1024;      // the server's defaults
constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr int kMaxRequestsPerConnection = 8;

// The connection service's OpenVPN side: every launch fails at once.
class FailingOpenVPN : public qcs::modules::OpenVPNProcess {
 public:
  qc::Result<std::string> Start(const qcs::modules::ConnectRequest&) override { return qc::Fail("exit status 1"); }
  qc::Result<std::string> FirstOutput() override { return std::string(); }
  void Kill() override {}
  void RemoveFiles(bool) override {}
};
class ClosedChannel : public qcs::modules::ManagementChannel {
 public:
  qc::Status Open(const std::string&) override { return qc::Fail("connection refused"); }
  qc::Result<qcs::modules::ManagementLine> Next() override { return qc::Fail("EOF"); }
  void Write(std::string_view) override {}
  void CallOff() override {}
};
class NoTuning : public qcs::modules::TunnelTuning {
 public:
  void TunnelUp() override {}
  void TunnelDown() override {}
};

// The routes whose handlers stay in memory (or on the fakes).
const std::set<std::pair<std::string, std::string>> kConnectionInMemory = {
    {"GET", "/"}, {"GET", "/vpn/state"}, {"POST", "/vpn/connect"}, {"GET", "/socket/ws"}};
const std::set<std::pair<std::string, std::string>> kHelperInMemory = {{"GET", "/"}};

std::string InstallFolder() { return (qc::fuzz::ScratchDir() / "install").string(); }

// Whether the caller check may let this caller through.
bool Allowed(const qc::http::PeerLookup* peer) {
  if (peer == nullptr || !peer->has_value()) return false;
  const auto& caller = **peer;
  if (caller.privileged) return true;
  if (caller.holders.empty()) return false;
  for (const auto& holder : caller.holders)
    if (holder.halted || !holder.executable.starts_with(InstallFolder() + "/")) return false;
  return true;
}

// What only a browser's page load, image, form or no-cors fetch sends, judged on the first field
// of each name only: the guard looks at every field and item, so it refuses at least these.
bool PageLoad(const qc::http::Headers& headers) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (!out.empty() && (out.front() == ' ' || out.front() == '\t')) out.erase(out.begin());
    return out;
  };
  if (auto mode = headers.Get("Sec-Fetch-Mode")) {
    const std::string m = lower(*mode);
    if (m == "navigate" || m == "nested-navigate" || m == "no-cors") return true;
  }
  if (auto dest = headers.Get("Sec-Fetch-Dest")) {
    const std::string d = lower(*dest);
    if (d.find(',') == std::string::npos && d != "empty" && d != "websocket") return true;
  }
  return false;
}

struct Service {
  qc::http::Engine engine;
  const std::set<std::pair<std::string, std::string>>* inMemory = nullptr;
};

bool reached = false;  // the request passed the whole chain

void GuardAfterChain(Service& service) {
  service.engine.Use([&service](qc::http::Context& c) {
    reached = true;
    if (service.inMemory->contains({c.request().method, c.request().path})) return c.Next();
    c.WriteStatus(204);
    c.Abort();
  });
}

Service* connection_service = nullptr;
Service* helper_service = nullptr;

std::shared_ptr<const qc::http::PeerLookup> PeerOf(uint8_t kind) {
  qc::platform::PeerProcess peer;
  peer.pid = 4242;
  peer.account = "tester";
  peer.uid = 1000;
  const std::string inside = InstallFolder() + "/resources/app.exe";
  switch (kind % 7) {
    case 0: return nullptr;
    case 1: return std::make_shared<const qc::http::PeerLookup>(qc::Fail("find peer: not found"));
    case 2: peer.privileged = true; peer.account = "root"; peer.uid = 0; break;
    case 3: peer.holders = {{4242, inside, false}}; break;
    case 4: peer.holders = {{4242, inside, false}, {4243, "/usr/bin/python3", false}}; break;
    case 5: peer.holders = {{4242, inside, true}}; break;
    case 6: break;  // no holder
  }
  return std::make_shared<const qc::http::PeerLookup>(std::move(peer));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  static qcs::modules::SessionRegistry sessions([] {
    return qcs::modules::SessionSeams{std::make_unique<FailingOpenVPN>(), std::make_unique<ClosedChannel>(),
                                      std::make_shared<NoTuning>()};
  });
  static Service connection, helper;
  connection.inMemory = &kConnectionInMemory;
  helper.inMemory = &kHelperInMemory;
  qcs::router::Setup(connection.engine, sessions, InstallFolder());
  qch::router::Setup(helper.engine, InstallFolder());
  GuardAfterChain(connection);
  GuardAfterChain(helper);
  connection_service = &connection;
  helper_service = &helper;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  Service& service = (control & 1) ? *helper_service : *connection_service;
  const auto peer = PeerOf(static_cast<uint8_t>(control >> 1));
  const size_t piece = (control & 0x80) ? 1 + (control >> 4 & 7) : size;  // bytes per arrival

  boost::beast::flat_buffer buffer;
  size_t offered = 1;
  for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (buffer.size() == 0 || ec == bhttp::error::need_more) {
        if (offered >= size) return 0;  // the client went away mid-request
        const size_t n = std::min(piece, size - offered);
        auto room = buffer.prepare(n);
        std::memcpy(room.data(), data + offered, n);
        buffer.commit(n);
        offered += n;
      }
      ec = {};
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && used == 0 && !parser.is_done()) ec = bhttp::error::need_more;  // waits for more, as the server does
      if (ec && ec != bhttp::error::need_more) return 0;  // answered 400, 413 or 431; closed
    }

    auto& message = parser.get();
    qc::http::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto target = qc::http::ParseTarget(request.target);
    if (!target) return 0;  // answered 400
    request.path = std::move(target->path);
    request.query = std::move(target->query);
    for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remote_address = "127.0.0.1:50000";
    request.peer = peer;

    const bool allowed = Allowed(peer.get());
    const bool pageLoad = PageLoad(request.headers);
    (void)service.engine.HowRuns(request);
    qc::fuzz::FakeConnection connection;
    qc::http::Context context(std::move(request), &connection);
    reached = false;
    service.engine.ServeHTTP(context);
    if (reached && !allowed) Violated("a refused caller passed the chain");
    if (reached && pageLoad) Violated("a browser's page load passed the chain");
    const int status = context.response().status;
    Require(context.hijacked() || status == 0 || (status >= 100 && status <= 999), "a status the server can send");
    if (connection.socket) {
      qcs::modules::broadcaster().Remove(connection.socket);
      return 0;  // the connection speaks WebSocket now
    }
    if (!message.keep_alive()) return 0;
  }
  return 0;
}
