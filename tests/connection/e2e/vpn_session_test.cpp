// A VPN session from end to end: the real service executable on its real port, real HTTP and
// WebSocket clients, the Linux powershell.exe stand-in that turns into the machine's openvpn, and
// a real OpenVPN server (the test peer) on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/platform/process.h"
#include "connection/support/other_user.h"
#include "connection/support/running_service.h"
#include "connection/support/vpn_peer.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qc::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kPeerPort = 11940;
const std::string kToken = "tok-5a1f-9c3e";
// Connect answers after 3 s, later while an earlier monitor still holds the listener slot.
constexpr auto kConnectLimit = 20s;

const std::string kDisconnected =
    R"({"state":"DISCONNECTED","type":"","local_ip":null,"public_ip":null,"connection_time":0})";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One message of the event stream, decoded twice as the desktop UI does.
struct Event {
  std::string kind;  // "STATE_CHANGED", "SEND_INFO", or "TEXT" for a string some client sent
  json payload;

  std::string Summary() const {
    if (kind == "STATE_CHANGED") return "STATE_CHANGED " + payload.value("state", "?");
    if (kind == "SEND_INFO")
      return fmt::format("SEND_INFO {} {} {}", payload.value("code", "?"), payload.value("type", "?"),
                         payload.value("description", "?"));
    return "TEXT " + payload.get<std::string>();
  }
};

Result<Event> Decode(const std::string& message) {
  if (message.empty() || message.back() != '\n') return Fail("message without its newline: " + message);
  json outer = json::parse(message, nullptr, false);
  if (!outer.is_string()) return Fail("message is not a JSON string: " + message);
  json inner = json::parse(outer.get<std::string>(), nullptr, false);
  if (inner.is_object() && inner.contains("payload") && inner.contains("event") && inner["event"].is_string())
    return Event{inner["event"].get<std::string>(), inner["payload"]};
  return Event{"TEXT", outer};
}

// The WebSocket event stream with everything it delivered kept in order.
class EventStream {
 public:
  Status Open() {
    auto client = WebSocketClient::Connect("127.0.0.1", kServicePort, "/socket/ws");
    if (!client) return Fail(client.error());
    client_ = std::move(*client);
    return {};
  }

  // The first event from now on that `match` accepts, or an error when time runs out.
  template <typename Match>
  Result<Event> WaitFor(Match match, std::chrono::milliseconds limit, const std::string& what) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return Fail("no " + what + " in time; got: " + Transcript());
      auto message = client_->ReadText(left);
      if (!message) return Fail("no " + what + ": " + message.error().text + "; got: " + Transcript());
      auto event = Decode(*message);
      if (!event) return Fail(event.error());
      seen_.push_back(*event);
      if (match(*event)) return *event;
    }
  }

  // Everything the service sent before this call: a client's string passes the same queue as
  // the events, so once it comes back every earlier event has arrived too.
  Status Drain() {
    std::string marker = fmt::format("barrier-{}", ++barriers_);
    if (auto sent = client_->SendText(json(marker).dump()); !sent) return sent;
    auto back = WaitFor([&](const Event& e) { return e.kind == "TEXT" && e.payload == marker; }, 10s, marker);
    if (!back) return Fail(back.error());
    return {};
  }

  // The changes and notices in order. The periodic event repeats the current state and looks
  // like a change on the wire, so a state event equal to the state before it is left out.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    std::string state = "DISCONNECTED";  // the service's start value
    for (const auto& e : seen_) {
      if (e.kind == "TEXT") continue;
      if (e.kind == "STATE_CHANGED") {
        if (e.payload.value("state", "") == state) continue;
        state = e.payload.value("state", "");
      }
      changes.push_back(e.Summary());
    }
    return changes;
  }

  // The record of the latest event that reported `state`.
  std::optional<json> LastState(const std::string& state) const {
    for (auto e = seen_.rbegin(); e != seen_.rend(); ++e)
      if (e->kind == "STATE_CHANGED" && e->payload.value("state", "") == state) return e->payload;
    return std::nullopt;
  }

  std::string Transcript() const {
    std::string text;
    for (const auto& e : seen_) text += "\n  " + e.kind + " " + e.payload.dump();
    return text;
  }

 private:
  std::unique_ptr<WebSocketClient> client_;
  std::vector<Event> seen_;
  int barriers_ = 0;
};

// What the stand-in was asked to run, noted by a thin powershell.exe put before it on the path:
// the service captures the stand-in's output, so its own lines never reach the service's log.
class CommandJournal {
 public:
  explicit CommandJournal(const fs::path& dir) : bin_(dir / "bin"), file_(dir / "commands.journal") {
    fs::create_directories(bin_);
    std::ofstream script(bin_ / "powershell.exe");
    script << "#!/bin/sh\n"
           << "printf '%s|%s\\n' \"$PWD\" \"$2\" >> '" << file_.string() << "'\n"
           << "exec '" << StandinDir() << "/powershell.exe' \"$@\"\n";
    script.close();
    fs::permissions(bin_ / "powershell.exe", fs::perms::owner_all);
  }

  const fs::path& bin() const { return bin_; }

  struct Entry {
    std::string folder;
    std::string command;
  };
  std::vector<Entry> Entries() const {
    std::vector<Entry> entries;
    std::istringstream lines(ReadFile(file_.string()));
    for (std::string line; std::getline(lines, line);) {
      auto bar = line.find('|');
      if (bar != std::string::npos) entries.push_back({line.substr(0, bar), line.substr(bar + 1)});
    }
    return entries;
  }
  // Index of the first entry at or after `from` with this command, once it appears within `limit`.
  std::optional<size_t> WaitFor(std::string_view command, size_t from, std::chrono::milliseconds limit) const {
    for (auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
      auto entries = Entries();
      for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].command == command) return i;
      if (Clock::now() >= deadline) return std::nullopt;
    }
  }
  std::string Text() const { return ReadFile(file_.string()); }

 private:
  fs::path bin_;
  fs::path file_;
};

// The logged-on user as the stand-in reports it to the service ("C:\Users\<name>").
Result<std::string> ConsoleUser() {
  auto process = platform::Process::Start(
      {.program = StandinDir() + "/powershell.exe", .args = {"/c", std::string(commands::ConsoleUserProfile)}});
  if (!process) return Fail(process.error());
  auto ended = process->WaitUntil(platform::Process::Clock::now() + 10s);
  if (!ended || !*ended || !(*ended)->Success()) return Fail("the stand-in did not name the user");
  std::string profile = process->StandardOutput();
  while (!profile.empty() && std::isspace(static_cast<unsigned char>(profile.back()))) profile.pop_back();
  return profile.substr(profile.rfind('\\') + 1);
}

bool InTunnelNet(const std::string& address) {
  const std::string prefix = VpnPeer::TunnelNet() + ".";
  return address.starts_with(prefix) && address.size() > prefix.size() &&
         address.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string ProcField(int pid, const char* name) { return ReadFile(fmt::format("/proc/{}/{}", pid, name)); }

bool IsRunning(int pid) {
  std::string stat = ProcField(pid, "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class VpnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = VpnPeer::Available(); !available) GTEST_SKIP() << available.error().text;
    auto made = peer_.Make(dir_.path() / "peer");
    ASSERT_TRUE(made) << made.error().text;
    auto user = ConsoleUser();
    ASSERT_TRUE(user) << user.error().text;
    user_ = *user;

    service_.emplace(journal_.bin().string());
    ASSERT_TRUE(service_->ok()) << service_->process().Log();
    // The log writer makes this folder in production; the launcher expects it to be there.
    roaming_ = service_->root().path() / "drives/C/Users" / user_ / "AppData/Roaming/Quelvar Connect";
    fs::create_directories(roaming_);
    auto opened = events_.Open();
    ASSERT_TRUE(opened) << opened.error().text;
  }

  void TearDown() override {
    if (!service_) return;
    // A session still up would outlive the service: end it, and whatever is left by its pid.
    (void)Request("GET", "127.0.0.1", kServicePort, "/vpn/disconnect", {}, {}, 15s);
    for (int pid : OpenvpnProcesses()) ::kill(pid, SIGKILL);
    service_.reset();
  }

  void StartServer(VpnPeerOptions options = {}) {
    options.port = kPeerPort;
    auto started = peer_.StartServer(options);
    ASSERT_TRUE(started) << started.error().text;
    auto profile = peer_.ClientProfile();
    ASSERT_TRUE(profile) << profile.error().text;
    profile_ = *profile;
  }

  std::string Body(const std::string& password, const std::string& extra_profile = "",
                   const std::string& token = "") const {
    return json{{"user_name", peer_.GoodUser()}, {"password", password}, {"vpn", profile_ + extra_profile},
                {"token", token}}
        .dump();
  }

  // Where the service keeps the files of the session it launched.
  fs::path SessionFolder() const {
    return service_->root().path() / "drives/C/ProgramData/Quelvar Connect/run/session";
  }
  static std::string Trim(const std::string& text) { return std::string(qc::text::Trim(text)); }

  Result<HttpResult> Connect(const std::string& body) {
    return Request("POST", "127.0.0.1", kServicePort, "/vpn/connect", {{"Content-Type", "application/json"}}, body,
                   kConnectLimit);
  }

  // Connects with the good password; the answer must already say CONNECTED.
  void ConnectGood(const std::string& extra_profile = "") {
    auto answer = Connect(Body(peer_.GoodPassword(), extra_profile));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body, nullptr, false)["results"]["state"], "CONNECTED")
        << answer->body << Diagnostics();
  }

  json State() {
    auto answer = Request("GET", "127.0.0.1", kServicePort, "/vpn/state");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body, nullptr, false)["results"] : json();
  }

  // The service's OpenVPN processes: children it started, or anything running our profile.
  std::vector<int> OpenvpnProcesses() {
    std::vector<int> found;
    if (!service_) return found;
    const std::string parent = std::to_string(service_->process().pid());
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      int pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || !IsRunning(pid) || !ProcField(pid, "comm").starts_with("openvpn")) continue;
      std::string stat = ProcField(pid, "stat");
      std::istringstream after_name(stat.substr(stat.rfind(')') + 2));
      std::string state, ppid;
      after_name >> state >> ppid;
      if (ppid == parent || ProcField(pid, "cmdline").find(service_->root().str()) != std::string::npos)
        found.push_back(pid);
    }
    return found;
  }

  // Killed processes linger as zombies until reaped; those count as gone.
  bool NoOpenvpnWithin(std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; !OpenvpnProcesses().empty(); std::this_thread::sleep_for(50ms))
      if (Clock::now() >= deadline) return false;
    return true;
  }

  // The kill of every "openvpn*" process must spare the peer's server, which is named otherwise.
  bool PeerServerRunning() const {
    int pid = std::atoi(ReadFile((peer_.dir() / "run/server.pid").string()).c_str());
    return pid > 0 && IsRunning(pid) && ProcField(pid, "comm") == "vpnpeer-server\n";
  }

  std::set<std::string> RoamingFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(roaming_)) names.insert(entry.path().filename().string());
    return names;
  }

  // Whatever the outcome, the credential file is gone once connect has answered.
  void ExpectOnlyProfileAndLogLeft() const {
    EXPECT_EQ(RoamingFiles(), (std::set<std::string>{"connect.ovpn", "last_connection.log"}));
  }

  size_t LogCount(const std::string& text) {
    std::string log = service_->process().Log();
    size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::string Diagnostics() {
    return fmt::format("\n--- events{}\n--- service log\n{}\n--- openvpn output\n{}\n--- commands\n{}\n--- server\n{}",
                       events_.Transcript(), service_->process().Log(),
                       ReadFile((roaming_ / "last_connection.log").string()), journal_.Text(), peer_.ServerLog());
  }

  TempDir dir_;
  VpnPeer peer_;
  CommandJournal journal_{dir_.path()};
  std::optional<RunningService> service_;
  std::string user_;
  fs::path roaming_;
  EventStream events_;
  std::string profile_;
};

TEST_F(VpnSession, GoodPasswordConnectsAndReportsTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(State(), json::parse(kDisconnected));  // the answer to a later ask must follow the change
  const int64_t before = NowMillis();
  auto answer = std::async(std::launch::async, [&] { return Connect(Body(peer_.GoodPassword(), "", kToken)); });

  // The credential file exists only while connect runs; watch the folder until it answers.
  std::map<std::string, std::pair<std::string, fs::perms>> credentials;
  const std::regex credential_name("[A-Za-z0-9]{10}");
  std::string managementPassword;
  while (answer.wait_for(10ms) != std::future_status::ready) {
    std::error_code ignored;
    if (managementPassword.empty()) managementPassword = Trim(ReadFile((SessionFolder() / "management.pw").string()));
    for (const auto& entry : fs::directory_iterator(SessionFolder(), ignored)) {
      std::string name = entry.path().filename().string();
      if (std::regex_match(name, credential_name) && !credentials.contains(name))
        credentials[name] = {ReadFile(entry.path().string()), fs::status(entry.path()).permissions()};
    }
  }
  auto response = answer.get();
  const int64_t after = NowMillis();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  json body = json::parse(response->body, nullptr, false);
  EXPECT_EQ(body["message"], json({{"code", "60002"}, {"description", "Connecting to VPN."}}));
  ASSERT_EQ(body["results"]["state"], "CONNECTED") << Diagnostics();

  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(), (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED CONNECTED"}))
      << Diagnostics();
  auto record = events_.LastState("CONNECTED");
  ASSERT_TRUE(record) << Diagnostics();
  EXPECT_EQ(*record, body["results"]);
  EXPECT_TRUE(InTunnelNet(record->value("local_ip", ""))) << record->dump();
  EXPECT_EQ((*record)["public_ip"], "127.0.0.1");
  EXPECT_EQ((*record)["type"], "");
  EXPECT_GE((*record)["connection_time"].get<int64_t>(), before);
  EXPECT_LE((*record)["connection_time"].get<int64_t>(), after);
  EXPECT_EQ(State(), *record);

  // The management dialogue, read back from the replies the monitor logs.
  for (const char* reply : {"Output LineSUCCESS: real-time state notification set to ON",
                            "Output LineSUCCESS: hold release succeeded", "Output LineOpenVPN STATISTICS"})
    EXPECT_GT(LogCount(reply), 0u) << reply << Diagnostics();

  // The launch, then the metric raise, the TAP priority and the DNS flush that CONNECTED starts,
  // each on a worker of its own.
  ASSERT_EQ(credentials.size(), 1u) << "one credential file per request";
  const auto& [credential, content_and_mode] = *credentials.begin();
  EXPECT_EQ(content_and_mode.first, peer_.GoodUser() + "\n" + peer_.GoodPassword());
  EXPECT_EQ(content_and_mode.second & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string folder = "C:\\ProgramData\\Quelvar Connect\\run\\session\\";
  const std::string launch = fmt::format(
      "./openvpn.exe --config '{0}connect.ovpn' --auth-user-pass '{0}{1}' --verb 3 --route-metric 1 "
      "--management localhost 7505 '{0}management.pw' --management-hold",
      folder, credential);
  auto launched = journal_.WaitFor(launch, 0, 0ms);
  ASSERT_TRUE(launched) << Diagnostics();
  EXPECT_TRUE(journal_.Entries()[*launched].folder.ends_with("/lib/win/openvpn"));
  auto raised = journal_.WaitFor(qc::text::Fill(commands::MetricShiftFormat, {"+"}), *launched, 10s);
  ASSERT_TRUE(raised) << Diagnostics();
  EXPECT_TRUE(journal_.WaitFor(commands::TapPriority, *launched, 10s)) << Diagnostics();
  EXPECT_TRUE(journal_.WaitFor(commands::FlushDNS, *launched, 10s)) << Diagnostics();
  EXPECT_TRUE(service_->process().WaitForLog("Dns flush completed", 10s));

  ExpectOnlyProfileAndLogLeft();
  EXPECT_EQ(ReadFile((roaming_ / "connect.ovpn").string()), profile_);
  EXPECT_EQ(fs::status(roaming_ / "connect.ovpn").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(ReadFile((roaming_ / "last_connection.log").string()).find("Initialization Sequence Completed"),
            std::string::npos);

  // No secret of the session reaches the log.
  ASSERT_GE(managementPassword.size(), 32u);
  const std::string log = service_->process().Log();
  for (const std::string& secret : {peer_.GoodPassword(), managementPassword, kToken})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret was logged";
}

TEST_F(VpnSession, WrongPasswordEndsWithAuthFailed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto answer = Connect(Body(peer_.BadPassword()));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"status":true,"message":{"code":"60002","description":"Connecting to VPN."},"results":)" + kDisconnected +
                "}");

  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(),
            (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED DISCONNECTED",
                                      "SEND_INFO 64002 success Successfully disconnected.",
                                      "SEND_INFO 64004 error AUTH_FAILED"}))
      << Diagnostics();
  EXPECT_TRUE(NoOpenvpnWithin(5s)) << Diagnostics();
  EXPECT_TRUE(PeerServerRunning());
  ExpectOnlyProfileAndLogLeft();
}

// A server certificate from another CA fails verification at once. The client then restarts with
// tls-error, which the monitor may report before the launcher's scan of the output or after it.
TEST_F(VpnSession, ServerCertificateFromAnotherCaIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.bad_cert = true}));
  auto answer = Connect(Body(peer_.GoodPassword()));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(json::parse(answer->body, nullptr, false)["results"], json::parse(kDisconnected));

  ASSERT_TRUE(events_.Drain());
  const std::vector<std::string> scanFirst{"STATE_CHANGED CONNECTING", "STATE_CHANGED DISCONNECTED",
                                           "SEND_INFO 64002 success Successfully disconnected.",
                                           "SEND_INFO 64005 error CERT_VERIFY_ERROR"};
  std::vector<std::string> monitorFirst = scanFirst;
  monitorFirst.insert(monitorFirst.begin() + 1, "SEND_INFO 64003 warning TlS Error");
  auto changes = events_.Changes();
  EXPECT_TRUE(changes == scanFirst || changes == monitorFirst) << Diagnostics();
  EXPECT_TRUE(NoOpenvpnWithin(5s)) << Diagnostics();
  EXPECT_NE(ReadFile((roaming_ / "last_connection.log").string()).find("VERIFY ERROR: "), std::string::npos);
  ExpectOnlyProfileAndLogLeft();
}

TEST_F(VpnSession, DisconnectEndsTheSessionAndFreesTheSlot) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(ConnectGood());
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(OpenvpnProcesses().empty());
  const size_t before = journal_.Entries().size();

  auto answer = Request("GET", "127.0.0.1", kServicePort, "/vpn/disconnect", {}, {}, 30s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"status":true,"message":{"code":"60008","description":"Disconnecting from VPN has been successful."},"results":null})");
  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(),
            (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED CONNECTED",
                                      "STATE_CHANGED DISCONNECTED",
                                      "SEND_INFO 64002 success Successfully disconnected."}))
      << Diagnostics();
  EXPECT_EQ(State(), json::parse(kDisconnected));
  EXPECT_TRUE(NoOpenvpnWithin(5s)) << Diagnostics();
  EXPECT_EQ(LogCount("62009"), 0u) << "the management port outlived the kill" << Diagnostics();
  EXPECT_TRUE(journal_.WaitFor(qc::text::Fill(commands::MetricShiftFormat, {"-"}), before, 10s)) << Diagnostics();
  EXPECT_TRUE(journal_.WaitFor(commands::FlushDNS, before, 0ms)) << "the disconnect waits for the flush";
  EXPECT_TRUE(PeerServerRunning());

  // The monitor has ended with the process: a new connect gets the slot and comes up at once.
  ASSERT_NO_FATAL_FAILURE(ConnectGood());
  ASSERT_TRUE(events_.Drain());
  auto changes = events_.Changes();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(changes.end() - 2, changes.end()),
            (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED CONNECTED"}))
      << Diagnostics();
}

struct OutageCase {
  const char* name;
  bool tcp;
  const char* extra_profile;
  std::vector<std::string> changes;  // from the connect request on
  size_t reconnects;                 // RECONNECTING notifications the monitor logs
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

class VpnSessionOutage : public VpnSession, public ::testing::WithParamInterface<OutageCase> {};

// The server dies mid-session. UDP notices when pings stop, restarts, and then (with a short
// hand-window) gives up on the handshake with tls-error; TCP sees connection-reset at once and on
// every retry, and the third one ends the session.
TEST_P(VpnSessionOutage, StateFollowsTheServersEnd) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.tcp = GetParam().tcp}));
  ConnectGood(GetParam().extra_profile);
  ASSERT_FALSE(HasFailure());

  auto killed = peer_.KillServer(SIGKILL);
  ASSERT_TRUE(killed) << killed.error().text;
  // The notice follows the DISCONNECTED event; wait for it, not for the event alone.
  auto notice = events_.WaitFor(
      [](const Event& e) { return e.kind == "SEND_INFO" && e.payload.value("code", "") == "64002"; }, 40s,
      "notice 64002");
  ASSERT_TRUE(notice) << notice.error().text << Diagnostics();
  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(), GetParam().changes) << Diagnostics();
  EXPECT_EQ(LogCount("state bilgisi "), GetParam().reconnects) << Diagnostics();
  EXPECT_EQ(State(), json::parse(kDisconnected));
  EXPECT_TRUE(NoOpenvpnWithin(5s)) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, VpnSessionOutage,
    ::testing::Values(
        OutageCase{"udp_tls_error",
                   false,
                   "hand-window 4\n",
                   {"STATE_CHANGED CONNECTING", "STATE_CHANGED CONNECTED", "STATE_CHANGED RECONNECTING",
                    "SEND_INFO 64003 warning TlS Error", "STATE_CHANGED DISCONNECTED",
                    "SEND_INFO 64002 success Successfully disconnected."},
                   2},
        // TCP_CONNECT reads as RECONNECTING even on the first connect.
        OutageCase{"tcp_third_reconnect",
                   true,
                   "",
                   {"STATE_CHANGED CONNECTING", "STATE_CHANGED RECONNECTING", "STATE_CHANGED CONNECTING",
                    "STATE_CHANGED CONNECTED", "STATE_CHANGED RECONNECTING", "STATE_CHANGED DISCONNECTED",
                    "SEND_INFO 64002 success Successfully disconnected."},
                   3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnSession, RefusedProfileWritesNothingAndLeavesTheState) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto answer = Connect(Body(peer_.GoodPassword(), "script-security 2\nup /bin/sh\n"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 400);
  const json body = json::parse(answer->body, nullptr, false);
  EXPECT_EQ(body["message"]["code"], "60001") << answer->body;
  EXPECT_EQ(body["results"]["directive"], "up") << answer->body;
  EXPECT_EQ(body["results"]["class"], "runs a program or loads code") << answer->body;
  ASSERT_TRUE(events_.Drain());
  EXPECT_TRUE(events_.Changes().empty()) << Diagnostics();
  EXPECT_EQ(State(), json::parse(kDisconnected));
  EXPECT_TRUE(RoamingFiles().empty());
  EXPECT_EQ(journal_.Text().find("openvpn.exe"), std::string::npos) << journal_.Text();
}

// Options real providers' profiles carry, none of which runs or reads anything, reach OpenVPN.
TEST_F(VpnSession, ProfileWithProvidersHarmlessOptionsConnects) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(ConnectGood("setenv opt block-outside-dns\nscript-security 2\ntopology subnet\n"));
  EXPECT_EQ(State()["state"], "CONNECTED") << Diagnostics();
}

// A stop in the middle of a connect takes the session's files with it; nothing is written after.
TEST_F(VpnSession, StopDuringConnectLeavesNoCredentialFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto answer = std::async(std::launch::async, [&] { return Connect(Body(peer_.GoodPassword())); });
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    std::this_thread::sleep_for(10ms);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(SessionFolder(), ignored))
      written = written || std::regex_match(entry.path().filename().string(), std::regex("[A-Za-z0-9]{10}"));
  }
  ASSERT_TRUE(written) << Diagnostics();
  service_->process().Signal(SIGTERM);
  EXPECT_TRUE(service_->process().WaitExit(15s)) << Diagnostics();
  answer.wait();
  EXPECT_FALSE(fs::exists(SessionFolder())) << "the session's files outlived the service";
  EXPECT_TRUE(NoOpenvpnWithin(5s));
}

// The metrics a session raised stay raised when the service dies with it or is stopped (a stop
// changes neither the state nor the metrics); the next start lowers them, once.
TEST_F(VpnSession, MetricsLeftRaisedByACrashOrAStopAreLoweredOnceAtTheNextStart) {
  const std::string raise = qc::text::Fill(commands::MetricShiftFormat, {"+"});
  const std::string lower = qc::text::Fill(commands::MetricShiftFormat, {"-"});
  const fs::path record = SessionFolder().parent_path() / "metrics_raised";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "crash");
    ASSERT_TRUE(events_.Open());
    const size_t from = journal_.Entries().size();
    ASSERT_NO_FATAL_FAILURE(ConnectGood());
    auto raised = journal_.WaitFor(raise, from, 10s);
    ASSERT_TRUE(raised) << Diagnostics();
    EXPECT_TRUE(fs::exists(record));

    if (stop) {
      service_->process().Signal(SIGTERM);
      ASSERT_TRUE(service_->process().WaitExit(30s)) << Diagnostics();
      // The stream ends with the process; nothing on it said the session was over.
      EXPECT_FALSE(events_.WaitFor([](const Event& e) { return e.Summary() == "STATE_CHANGED DISCONNECTED"; }, 2s,
                                   "DISCONNECTED"));
      EXPECT_FALSE(journal_.WaitFor(lower, *raised, 0ms)) << "the stop lowered the metrics" << Diagnostics();
      EXPECT_TRUE(fs::exists(record));
    }
    ASSERT_TRUE(stop ? service_->StopAndRestart() : service_->CrashAndRestart());
    for (int pid : OpenvpnProcesses()) ::kill(pid, SIGKILL);
    auto lowered = journal_.WaitFor(lower, *raised, 10s);
    ASSERT_TRUE(lowered) << "not lowered at the start after it" << Diagnostics();
    EXPECT_TRUE(service_->process().WaitForLog("Interface metrics were left raised by an earlier run"));
    // Once lowered, the record that said so goes.
    for (int i = 0; i < 500 && fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(fs::exists(record));

    // A further start has nothing left to lower.
    ASSERT_TRUE(service_->CrashAndRestart());
    // The start's kill runs beside the restore; by the time it shows, a lowering would have begun.
    ASSERT_TRUE(journal_.WaitFor(commands::KillOpenVPN, *lowered + 1, 10s)) << Diagnostics();
    EXPECT_FALSE(journal_.WaitFor(lower, *lowered + 1, 2s)) << Diagnostics();
  }
}

// Another user listening on the management port before the launch: the connect fails at once
// and nothing ever claims CONNECTED for the squatter.
TEST_F(VpnSession, SquatterOnTheManagementPortNeverProducesConnected) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto squatter = OtherUserProcess::Start([](void (*ready)()) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // as OpenVPN does: connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7505);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
      return;
    ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(squatter) << squatter.error().text;

  auto answer = Connect(Body(peer_.GoodPassword()));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body,
            R"({"status":false,"message":{"code":"60004","description":"Connecting to VPN has failed."},"results":null})");
  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(), (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED DISCONNECTED",
                                                         "SEND_INFO 64002 success Successfully disconnected."}))
      << Diagnostics();
  EXPECT_EQ(journal_.Text().find("openvpn.exe"), std::string::npos) << "OpenVPN was launched anyway";
  EXPECT_EQ(LogCount("openvpn connect cmd start errorthe management port is already in use"), 1u) << Diagnostics();
  EXPECT_FALSE(fs::exists(SessionFolder()));
}

// The user's folder is the user's: links planted there are refused without touching their
// targets, and a profile renamed over the user's copy during a connect changes nothing, since
// OpenVPN reads the checked copy in the protected folder.
TEST_F(VpnSession, LinksAndSwapsInTheUsersFolderChangeNothingOutsideIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(::chown(roaming_.c_str(), kNobody, kNobody), 0);
  const fs::path rootOnly = dir_.path() / "root-only";
  for (const char* name : {"connect.ovpn", "last_connection.log"}) {
    SCOPED_TRACE(name);
    { std::ofstream(rootOnly) << "root's own"; }
    fs::permissions(rootOnly, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(rootOnly, roaming_ / name);
    auto answer = Connect(Body(peer_.GoodPassword()));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(ReadFile(rootOnly.string()), "root's own");
    fs::remove(roaming_ / name);
  }

  const std::string evil = profile_ + "plugin /nonexistent/evil.so\n";
  const std::string ownFile = (roaming_ / "mine.ovpn").string(), target = (roaming_ / "connect.ovpn").string();
  auto swapper = OtherUserProcess::Start([&](void (*ready)()) {
    ready();
    for (;;) {
      int fd = ::open(ownFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, evil.data(), evil.size());
        ::close(fd);
        ::rename(ownFile.c_str(), target.c_str());
      }
      ::usleep(100);
    }
  });
  ASSERT_TRUE(swapper) << swapper.error().text;
  ASSERT_NO_FATAL_FAILURE(ConnectGood());
  const auto processes = OpenvpnProcesses();
  ASSERT_EQ(processes.size(), 1u);
  std::string cmdline = ProcField(processes[0], "cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find((SessionFolder() / "connect.ovpn").string()), std::string::npos) << cmdline;
  EXPECT_EQ(ReadFile((SessionFolder() / "connect.ovpn").string()), profile_);
}

// Five connects at once: one launches, the others give up within seconds without writing a
// credential file; one OpenVPN runs.
TEST_F(VpnSession, QuickConnectsLeaveOneSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto start = Clock::now();
  std::vector<std::future<Result<HttpResult>>> answers;
  for (int i = 0; i < 5; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return Connect(Body(peer_.GoodPassword())); }));
  size_t credentialsSeenAtOnce = 0;
  while (std::any_of(answers.begin(), answers.end(),
                     [](auto& a) { return a.wait_for(10ms) != std::future_status::ready; })) {
    size_t credentials = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(SessionFolder(), ignored))
      credentials += std::regex_match(entry.path().filename().string(), std::regex("[A-Za-z0-9]{10}"));
    credentialsSeenAtOnce = std::max(credentialsSeenAtOnce, credentials);
  }
  std::map<int, int> statuses;
  for (auto& answer : answers) {
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().text;
    ++statuses[got->status];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {500, 4}})) << Diagnostics();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_LE(credentialsSeenAtOnce, 1u);
  EXPECT_EQ(OpenvpnProcesses().size(), 1u);
  EXPECT_EQ(State()["state"], "CONNECTED") << Diagnostics();
}

// A launch that fails after CONNECTING was announced (here the user's folder is gone) brings
// the state back to DISCONNECTED.
TEST_F(VpnSession, FailedLaunchEndsDisconnected) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  fs::remove_all(roaming_);
  auto answer = Connect(Body(peer_.GoodPassword()));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 500);
  ASSERT_TRUE(events_.Drain());
  EXPECT_EQ(events_.Changes(), (std::vector<std::string>{"STATE_CHANGED CONNECTING", "STATE_CHANGED DISCONNECTED",
                                                         "SEND_INFO 64002 success Successfully disconnected."}))
      << Diagnostics();
  EXPECT_EQ(State(), json::parse(kDisconnected));
  EXPECT_FALSE(fs::exists(SessionFolder()));
  fs::create_directories(roaming_);  // for the diagnostics and the tear-down
}

}  // namespace
}  // namespace qc::testing
