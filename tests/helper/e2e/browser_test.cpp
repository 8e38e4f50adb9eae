// A real browser, run headless as the user at the seat, against both services on their real
// ports. A foreign page (http://evil.test:<port>/) must get no handler run by anything it can
// make the browser send; the same browser placed inside the install folder, standing in for the
// desktop UI on a loopback page, is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/support/seat_file.h"
#include "helper/support/headless_browser.h"
#include "helper/support/installed_services.h"
#include "support/http_client.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

using namespace qc::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kConnect = "quelvar-connect-service";
constexpr uid_t kSeatUid = 1;  // daemon: an existing account that nobody else here uses
constexpr gid_t kSeatGid = 1;
const std::string kSeatUser = "daemon";

// Both services' addresses as the desktop UI uses them, for the pages' scripts.
const std::string kAddresses = R"(const C = "http://127.0.0.1:49203", H = "http://localhost:49205";)";

// Everything a page can send without its script reading the answer, to both services. Each
// request's outcome is awaited; then the page posts "/report" to its own server.
const std::string kForeignPage = R"(<!doctype html><html><body>
<iframe name="c_form"></iframe><iframe name="h_form"></iframe><iframe id="noref" src="/noref"></iframe>
<form id="c" method="POST" target="c_form" enctype="text/plain"><input name='{"vpn":"remote evil.test","x' value='":""}'></form>
<form id="h" method="POST" target="h_form" enctype="text/plain"><input name="folder" value="/root"></form>
<script>)" + kAddresses + R"(
const waits = [];
const settle = p => waits.push(p.then(() => "ok", e => "failed"));
const loaded = frame => new Promise(r => frame.addEventListener("load", r, {once: true}));
const image = url => settle(new Promise((ok, no) => { const i = new Image(); i.onload = ok; i.onerror = no; i.src = url; }));
const socket = url => settle(new Promise(r => { const s = new WebSocket(url); s.onclose = r; }));
window.addEventListener("load", () => {
  image(H + "/kill-service");
  image(C + "/vpn/disconnect");
  settle(fetch(H + "/restart-service", {mode: "no-cors"}));
  settle(fetch(C + "/restart", {mode: "no-cors"}));
  settle(fetch(H + "/unload-service"));  // a script fetch the page may not read
  settle(fetch(C + "/vpn/state"));
  socket("ws://127.0.0.1:49203/socket/ws");
  socket("ws://localhost:49205/socket/ws");
  for (const [id, action] of [["c", C + "/vpn/connect"], ["h", H + "/log/collect"]]) {
    const form = document.getElementById(id);
    settle(loaded(document.getElementsByName(form.target)[0]));
    form.action = action;
    form.submit();
  }
  settle(new Promise(r => window.addEventListener("message", e => e.data === "noref done" && r())));
  Promise.all(waits).then(outcomes => fetch("/report", {method: "POST", body: JSON.stringify(outcomes)}));
});
</script></body></html>)";

// Form posts from a document that sends no referrer, so that they carry "Origin: null".
const std::string kNoReferrerPage = R"(<!doctype html><html><head><meta name="referrer" content="no-referrer"></head><body>
<iframe name="c_form"></iframe><iframe name="h_form"></iframe>
<form id="c" method="POST" target="c_form" enctype="text/plain"><input name='{"vpn":"remote evil.test","x' value='":""}'></form>
<form id="h" method="POST" target="h_form" enctype="text/plain"><input name="a" value="b"></form>
<script>)" + kAddresses + R"(
window.addEventListener("load", () => {
  const waits = [];
  for (const [id, action] of [["c", C + "/vpn/connect"], ["h", H + "/update-app"]]) {
    const form = document.getElementById(id);
    waits.push(new Promise(r => document.getElementsByName(form.target)[0].addEventListener("load", r, {once: true})));
    form.action = action;
    form.submit();
  }
  Promise.all(waits).then(() => parent.postMessage("noref done", "*"));
});
</script></body></html>)";

// A sandboxed frame's script fetches: they carry "Origin: null" and the cors mode of a script.
const std::string kSandboxedPage = R"(<!doctype html><html><body>
<iframe sandbox="allow-scripts" srcdoc='<script>)" + kAddresses + R"(
Promise.allSettled([
  fetch(C + "/vpn/connect", {method: "POST", body: JSON.stringify({vpn: "remote evil.test"})}),
  fetch(H + "/kill-service"),
]).then(o => parent.postMessage(JSON.stringify(o.map(x => x.status)), "*"));
</script>'></iframe>
<script>
window.addEventListener("message", e => fetch("/report", {method: "POST", body: e.data}));
</script></body></html>)";

// The desktop UI's part: the events socket, the state, and a connect with its preflight. The
// profile has no keys, so OpenVPN gives up at once.
const std::string kUiPage = R"(<!doctype html><html><body><script>)" + kAddresses + R"(
const out = {events: []};
let reported = false;
const report = () => { if (!reported) { reported = true; fetch("/report", {method: "POST", body: JSON.stringify(out)}); } };
const answer = async r => ({status: r.status, body: await r.text()});
const socket = new WebSocket("ws://127.0.0.1:49203/socket/ws");
socket.onmessage = e => out.events.push(e.data);
socket.onerror = () => { out.socket_error = true; report(); };
socket.onopen = async () => {
  try { out.state = await answer(await fetch(C + "/vpn/state")); } catch (e) { out.state = {error: String(e)}; }
  try {
    out.connect = await answer(await fetch(C + "/vpn/connect", {method: "POST",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify({user_name: "user", password: "secret", vpn: "client\ndev tun\nremote 127.0.0.1 9\n", token: ""})}));
  } catch (e) { out.connect = {error: String(e)}; }
  setTimeout(report, 3000);  // the events that follow the answer
};
</script></body></html>)";

// The lines of the request log after `from`, as "<status> <method> <path>".
std::vector<std::string> RequestLines(const std::string& output, size_t from) {
  std::vector<std::string> lines;
  size_t start = output.find("[HTTP] ", std::min(from, output.size()));
  while (start != std::string::npos) {
    const size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "[HTTP] <time> | <status> | <latency> | <client> | <method> <path>"
    std::vector<std::string> parts;
    for (size_t at = 0, bar; at <= line.size(); at = bar + 3) {
      bar = line.find(" | ", at);
      parts.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
    }
    if (parts.size() == 5) lines.push_back(parts[1] + " " + parts[4]);
    start = end == std::string::npos ? end : output.find("[HTTP] ", end);
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = InstalledChromium();
    if (!chromium_) GTEST_SKIP() << "Debian's chromium is not installed (./setup installs it)";
    ASSERT_EQ(::geteuid(), 0u) << "the test runs the browser under another account";
    ASSERT_TRUE(WriteSeatUsers(seat_.str() + "/utmp", {kSeatUser}));
    machine_.emplace(std::map<std::string, std::string>{{"QUELVAR_UTMP_FILE", seat_.str() + "/utmp"}});
    ASSERT_TRUE(machine_->StartHelper()) << machine_->helper().Log();
    ASSERT_TRUE(machine_->ConnectVerb("install"));
    ASSERT_TRUE(machine_->ConnectVerb("start"));
    ASSERT_TRUE(ConnectServiceAnswers()) << machine_->UnitOutput(kConnect);
    connect_pid_ = machine_->UnitPid(kConnect);
    ASSERT_TRUE(connect_pid_);

    auto pages = ScriptedHttpServer::Start([](const ScriptedHttpServer::Seen& seen) -> std::optional<std::string> {
      const std::map<std::string, const std::string*> pages = {
          {"/", &kForeignPage}, {"/noref", &kNoReferrerPage}, {"/sandboxed", &kSandboxedPage}, {"/ui", &kUiPage}};
      auto page = pages.find(seen.target);
      if (page == pages.end()) return ScriptedHttpServer::Answer("HTTP/1.1 204 No Content", "");
      return ScriptedHttpServer::Answer("HTTP/1.1 200 OK", *page->second,
                                        {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
    });
    ASSERT_TRUE(pages) << pages.error().text;
    pages_ = std::move(*pages);
  }

  // Runs the browser on `url` until its page has posted its report (within a minute).
  std::optional<std::string> Visit(const std::string& program, const std::string& url) {
    auto browser = HeadlessBrowser::Start(program, kSeatUid, kSeatGid, url);
    EXPECT_TRUE(browser) << browser.error().text;
    if (!browser) return std::nullopt;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      for (const auto& seen : pages_->Requests()) {
        if (seen.target != "/report") continue;
        browser_exe_ = fs::read_symlink("/proc/" + std::to_string((*browser)->pid()) + "/exe", ignored_);
        return seen.body;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the page never reported; the browser wrote:\n" << (*browser)->Output();
    return std::nullopt;
  }

  std::string ForeignUrl(const std::string& path) const {
    return "http://evil.test:" + std::to_string(pages_->port()) + path;
  }

  // A client of the connection service's events that the test holds open: any handler that
  // changed the state or relayed a page's message would send it something.
  void WatchEvents() {
    auto watcher = WebSocketClient::Connect("127.0.0.1", kConnectPort, "/socket/ws");
    ASSERT_TRUE(watcher) << watcher.error().text;
    watcher_ = std::move(*watcher);
    // Its own line in the request log comes first, so that it is not taken for the page's.
    for (int i = 0; i < 100; ++i) {
      auto seen = RequestLines(machine_->UnitOutput(kConnect), 0);
      if (std::find(seen.begin(), seen.end(), "101 GET /socket/ws") != seen.end()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the events client's upgrade was never logged";
  }

  // The browser's requests reached both services, each refused with 403 before its handler.
  void ExpectOnlyRefusals(const std::vector<std::string>& connect_requests,
                          const std::vector<std::string>& helper_requests, size_t connect_from, size_t helper_from) {
    auto check = [](const std::vector<std::string>& requests, const std::function<std::string()>& output,
                    size_t from) {
      std::vector<std::string> seen;
      for (int i = 0; i < 100; ++i) {  // the request log is written as each round of the I/O loop ends
        seen = RequestLines(output(), from);
        if (std::all_of(requests.begin(), requests.end(), [&](const std::string& request) {
              return std::find(seen.begin(), seen.end(), "403 " + request) != seen.end();
            }))
          break;
        std::this_thread::sleep_for(50ms);
      }
      for (const auto& request : requests) {
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), "403 " + request) != seen.end())
            << request << " did not arrive refused; the log after the visit:\n" << ::testing::PrintToString(seen);
        for (const auto& line : seen) {
          if (line.ends_with(" " + request)) {
            EXPECT_TRUE(line.starts_with("403 ")) << line;
          }
        }
      }
    };
    check(connect_requests, [&] { return machine_->UnitOutput(kConnect); }, connect_from);
    check(helper_requests, [&] { return machine_->helper().Output(); }, helper_from);
    EXPECT_EQ(machine_->UnitPid(kConnect), connect_pid_) << "the connection service was stopped or restarted";
    std::vector<std::string> journal = machine_->Journal();
    EXPECT_EQ(journal, journal_before_) << "the service manager was asked to do something";
    auto event = watcher_->ReadText(1s);
    EXPECT_FALSE(event) << "an event reached the service's clients: " << *event;
  }

  std::optional<std::string> chromium_;
  TempDir seat_;
  std::optional<InstalledServices> machine_;
  std::optional<pid_t> connect_pid_;
  std::unique_ptr<ScriptedHttpServer> pages_;
  std::unique_ptr<WebSocketClient> watcher_;
  std::vector<std::string> journal_before_;
  fs::path browser_exe_;
  std::error_code ignored_;
};

}  // namespace

TEST_F(Browser, ForeignPageGetsNoHandlerRunOnEitherService) {
  ASSERT_NO_FATAL_FAILURE(WatchEvents());
  journal_before_ = machine_->Journal();
  const size_t connect_from = machine_->UnitOutput(kConnect).size();
  const size_t helper_from = machine_->helper().Output().size();

  auto report = Visit(*chromium_, ForeignUrl("/"));
  ASSERT_TRUE(report);

  ExpectOnlyRefusals({"GET /vpn/disconnect", "GET /restart", "POST /vpn/connect", "GET /vpn/state", "GET /socket/ws"},
                     {"GET /kill-service", "GET /restart-service", "POST /log/collect", "POST /update-app",
                      "GET /unload-service", "GET /socket/ws"},
                     connect_from, helper_from);
  // The image, the no-cors fetch and the two form posts (with and without a referrer) were
  // refused for what the browser said of them, one entry per request, the second post to
  // /vpn/connect counted in that request's next entry rather than written; the script fetches
  // and the sockets were refused by the caller check.
  const std::string connect_log = machine_->UnitOutput(kConnect);
  const std::string helper_log = machine_->helper().Log();
  for (const auto& [log, entry, count] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {connect_log, "Refused GET /vpn/disconnect from a browser page: Sec-Fetch-Mode \"no-cors\"\n", 1},
           {connect_log, "Refused GET /restart from a browser page: Sec-Fetch-Mode \"no-cors\"\n", 1},
           {connect_log, "Refused POST /vpn/connect from a browser page: Sec-Fetch-Mode \"navigate\"\n", 1},
           {helper_log, "Refused GET /kill-service from a browser page: Sec-Fetch-Mode \"no-cors\"\n", 1},
           {helper_log, "Refused GET /restart-service from a browser page: Sec-Fetch-Mode \"no-cors\"\n", 1},
           {helper_log, "Refused POST /log/collect from a browser page: Sec-Fetch-Mode \"navigate\"\n", 1},
           {helper_log, "Refused POST /update-app from a browser page: Sec-Fetch-Mode \"navigate\"\n", 1},
       }) {
    EXPECT_EQ(Count(log, entry), count) << entry << "in:\n" << log;
  }
}

// Its script fetches pass the browser check and the Origin check ("null" is what the desktop
// UI's own documents may send): the caller check refuses them, the browser not being a program
// of the install folder.
TEST_F(Browser, SandboxedFrameOfAForeignPageGetsNoHandlerRun) {
  ASSERT_NO_FATAL_FAILURE(WatchEvents());
  journal_before_ = machine_->Journal();
  const size_t connect_from = machine_->UnitOutput(kConnect).size();
  const size_t helper_from = machine_->helper().Output().size();

  auto report = Visit(*chromium_, ForeignUrl("/sandboxed"));
  ASSERT_TRUE(report);
  ExpectOnlyRefusals({"POST /vpn/connect"}, {"GET /kill-service"}, connect_from, helper_from);
}

TEST_F(Browser, TheSameBrowserInTheInstallFolderIsServed) {
  const std::string folder = machine_->root() + "/drives/C/Program Files/Quelvar Connect/browser";
  auto program = PlaceChromiumIn(folder);
  ASSERT_TRUE(program) << program.error().text;
  // The seat user must reach the program through every folder above it.
  for (fs::path at = folder; at.string().size() >= machine_->root().size(); at = at.parent_path())
    fs::permissions(at, fs::perms(0755));
  const size_t connect_from = machine_->UnitOutput(kConnect).size();

  auto report = Visit(*program, "http://localhost:" + std::to_string(pages_->port()) + "/ui");
  ASSERT_TRUE(report);
  EXPECT_EQ(browser_exe_, fs::path(*program)) << "the browser does not run from the install folder";

  json out = json::parse(*report, nullptr, false);
  ASSERT_TRUE(out.is_object()) << *report;
  EXPECT_FALSE(out.contains("socket_error")) << *report;
  EXPECT_EQ(out.value(json::json_pointer("/state/status"), 0), 200) << *report;
  EXPECT_TRUE(out.value(json::json_pointer("/state/body"), std::string()).starts_with(R"({"status":true,)")) << *report;
  // The connect's answer is the handler's envelope, whatever OpenVPN made of the profile.
  EXPECT_NE(out.value(json::json_pointer("/connect/status"), 0), 403) << *report;
  EXPECT_TRUE(out.value(json::json_pointer("/connect/body"), std::string()).starts_with(R"({"status":)")) << *report;
  bool state_changed = false;
  for (const auto& event : out.value("events", json::array())) {
    state_changed = state_changed || (event.is_string() && event.get<std::string>().find("STATE_CHANGED") != std::string::npos);
  }
  EXPECT_TRUE(state_changed) << "no state event reached the page: " << *report;

  const std::vector<std::string> seen = RequestLines(machine_->UnitOutput(kConnect), connect_from);
  for (const std::string line : {"204 OPTIONS /vpn/connect", "200 GET /vpn/state", "101 GET /socket/ws"})
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), line) != seen.end()) << line << " in " << ::testing::PrintToString(seen);
}
