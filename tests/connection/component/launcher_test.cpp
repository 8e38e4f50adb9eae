// POST /vpn/connect through its handler: the files the launch writes, what OpenVPN (the scripted
// powershell.exe) is given, the scan of its first output, and every way the launch can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/user_resolution.h"
#include "common/http/http.h"
#include "common/platform/native_path.h"
#include "connection/support/session_sandbox.h"
#include "service/controllers/vpn/vpn.h"
#include "service/helpers/program.h"
#include "service/modules/openvpn/management_monitor.h"
#include "service/modules/state/state.h"
#include "support/fake_management_server.h"

using namespace qc::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using qcs::modules::CurrentState;

namespace {

// An ordinary client profile, with CR LF line ends and non-ASCII bytes in a comment, which
// must reach the file unchanged.
const std::string kProfile =
    "client\r\n"
    "# Zürich – Ost\r\n"
    "dev tun\r\n"
    "proto udp\r\n"
    "remote 127.0.0.1 1194\r\n"
    "auth-user-pass\r\n"
    "verb 3\r\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ3VlbHZhclRlc3RDQTAeFw0yNDAxMDEwMDAwMDBaFw0z\n"
    "-----END CERTIFICATE-----\n"
    "</ca>";

std::string Body(const std::string& user, const std::string& password, const std::string& vpn,
                 const std::string& token) {
  return json{{"user_name", user}, {"password", password}, {"vpn", vpn}, {"token", token}}.dump();
}

struct Answer {
  int status = 0;
  json body;
};

Answer Post(const std::string& body) {
  qc::http::Request request;
  request.method = "POST";
  request.target = request.path = "/vpn/connect";
  request.body = body;
  qc::http::Context c(std::move(request));
  qcs::controllers::vpn::Connect(c);
  return {c.response().status, json::parse(c.response().body, nullptr, false)};
}

json Envelope(bool status, const std::string& code, const std::string& description, json results = nullptr) {
  return {{"status", status}, {"message", {{"code", code}, {"description", description}}}, {"results", results}};
}

// A search path without any powershell.exe, for as long as it lives.
struct NoPowershell {
  TempDir empty;
  EnvOverride path{"PATH", empty.str()};
};

bool IsLaunch(const FakeCall& call) { return call.command.starts_with(qc::commands::OpenVPNExe); }

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenVPN's side of the management port, so the monitor each launch starts has a peer.
    auto server = FakeManagementServer::Start();
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }
  void TearDown() override {
    EndMonitor();
    EXPECT_TRUE(sandbox_.WaitForFakesToEnd());
  }

  // Ends the current monitor run as OpenVPN's exit would, and waits until its slot is free.
  void EndMonitor() {
    server_->CloseClient();
    ASSERT_TRUE(qcs::modules::MaxListenGuard.try_acquire_for(15s)) << "the monitor still holds the slot";
    qcs::modules::MaxListenGuard.release();
  }

  std::vector<FakeCall> Launches() const {
    std::vector<FakeCall> launches;
    for (auto& call : sandbox_.fake().Calls())
      if (IsLaunch(call)) launches.push_back(std::move(call));
    return launches;
  }

  // Files in the roaming folder by name; folders marked with a closing slash.
  std::vector<std::string> RoamingEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox_.Roaming()))
      names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  SessionSandbox sandbox_;
  std::unique_ptr<FakeManagementServer> server_;
};

}  // namespace

TEST_F(Launcher, WritesFilesAndStartsOpenVPN) {
  // The fake stays up a while, as OpenVPN would; the credential file exists during it.
  sandbox_.fake().Default(FakeReply{.stdoutText = "OpenVPN 2.6 started\n", .delayMs = 1500});
  auto answer = std::async(std::launch::async, [] { return Post(Body("user", "s3cret-pw", kProfile, "123456")); });

  ASSERT_TRUE(server_->WaitForClient(1, 10s)) << "no monitor came to the management port";
  std::vector<FakeCall> launches;
  for (int i = 0; i < 250 && launches.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    launches = Launches();
  }
  ASSERT_EQ(launches.size(), 1u);
  const FakeCall& launch = launches[0];

  std::smatch m;
  ASSERT_TRUE(std::regex_search(launch.command, m, std::regex("--auth-user-pass '([^']*)'"))) << launch.command;
  const std::string credential = m[1];
  const std::string roaming = SessionSandbox::RoamingWindows();
  ASSERT_TRUE(credential.starts_with(roaming)) << credential;
  EXPECT_TRUE(std::regex_match(credential.substr(roaming.size()), std::regex("[A-Za-z0-9]{10}"))) << credential;
  EXPECT_EQ(launch.command, qc::text::Fill(qc::commands::ConnectFormat,
                                               {qc::commands::OpenVPNExe, roaming + "connect.ovpn", credential}));
  EXPECT_EQ(launch.args.at(0), "/c");
  EXPECT_TRUE(launch.cwd.ends_with("/service-folder/lib/win/openvpn")) << launch.cwd;
  EXPECT_EQ(launch.stdinText, "123456");

  const fs::path credentialFile = qc::platform::NativePath(credential);
  EXPECT_EQ(ReadFile(credentialFile), "user\ns3cret-pw");
  struct stat st {};
  ASSERT_EQ(::stat(credentialFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path profile = sandbox_.Roaming() / "connect.ovpn";
  EXPECT_EQ(ReadFile(profile), kProfile);
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  Answer got = answer.get();
  EXPECT_EQ(got.status, 200);
  json state = {{"state", "CONNECTING"}, {"type", ""}, {"local_ip", nullptr}, {"public_ip", nullptr},
                {"connection_time", 0}};
  EXPECT_EQ(got.body, Envelope(true, "60002", "Connecting to VPN.", state));
  EXPECT_FALSE(fs::exists(credentialFile)) << "the credential file outlived the request";
  EXPECT_EQ(ReadFile(sandbox_.Roaming() / "last_connection.log"), "OpenVPN 2.6 started\n");

  const auto entries = sandbox_.log().Entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      LogEntry{"INFO", "-----", "Open VPN Connect Command" + launch.command}),
            entries.end());
  for (const auto& e : entries) EXPECT_EQ(e.msg.find("s3cret-pw"), std::string::npos) << "password logged: " << e;
  EXPECT_EQ(sandbox_.Events(1), std::vector<std::string>{"STATE_CHANGED CONNECTING null null"});
}

// What OpenVPN printed in its first seconds decides the notices; the answer is 200 either way.
TEST_F(Launcher, OutputScan) {
  const std::string verify = "VERIFY ERROR: depth=0, error=unhandled critical extension: CN=server, serial=2\n";
  const std::string certificateLine = "OpenSSL: error:0A000086:SSL routines::certificate verify failed\n";
  const std::vector<std::string> disconnected = {"STATE_CHANGED CONNECTING null null",
                                                 "STATE_CHANGED DISCONNECTED null null",
                                                 "SEND_INFO 64002 success Successfully disconnected."};
  auto with = [&](const std::string& notice) {
    auto events = disconnected;
    events.push_back(notice);
    return events;
  };
  struct Row {
    const char* what;
    std::string output;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"AUTH_FAILED",
       "AUTH: Received control message: AUTH_FAILED\nSIGTERM[soft,auth-failure] received, process exiting\n",
       with("SEND_INFO 64004 error AUTH_FAILED")},
      {"VERIFY ERROR and certificate on another line", verify + certificateLine,
       with("SEND_INFO 64005 error CERT_VERIFY_ERROR")},
      {"VERIFY ERROR alone", verify, with("SEND_INFO 64006 error VERIFY_ERROR")},
      {"Certificate with a capital does not count", verify + "Certificate chain incomplete\n",
       with("SEND_INFO 64006 error VERIFY_ERROR")},
      {"AUTH_FAILED wins over VERIFY ERROR", verify + certificateLine + "AUTH_FAILED\n",
       with("SEND_INFO 64004 error AUTH_FAILED")},
      {"nothing wrong", "Initialization Sequence Completed\n", {"STATE_CHANGED CONNECTING null null"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    const size_t killsBefore = sandbox_.Calls(qc::commands::KillOpenVPN);
    sandbox_.fake().Default(FakeReply{.stdoutText = row.output});

    Answer got = Post(Body("user", "pass", kProfile, ""));
    const bool failed = row.events.size() > 1;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body["message"], (json{{"code", "60002"}, {"description", "Connecting to VPN."}}));
    EXPECT_EQ(got.body["results"]["state"], failed ? "DISCONNECTED" : "CONNECTING");
    EXPECT_EQ(sandbox_.Events(row.events.size()), row.events);
    EXPECT_EQ(sandbox_.Calls(qc::commands::KillOpenVPN) - killsBefore, failed ? 1u : 0u);
    EXPECT_TRUE(server_->WaitForClient(i + 1));
    // OpenVPN's end closes the management connection: silent once the scan has disconnected.
    EndMonitor();
    const std::vector<std::string> closing = {"STATE_CHANGED DISCONNECTED null null",
                                              "SEND_INFO 64002 success Successfully disconnected."};
    EXPECT_EQ(sandbox_.Events(failed ? 0 : 2), failed ? std::vector<std::string>{} : closing);
  }
}

// The request is refused before anything is written, started or changed.
TEST_F(Launcher, InvalidRequests) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"empty body", ""},
      {"a field of another type", R"({"user_name": 5})"},
      {"a profile that runs a program", Body("user", "pass", "client\nremote 127.0.0.1 1194\nup /bin/sh\n", "")},
  };
  for (const auto& [what, body] : rows) {
    SCOPED_TRACE(what);
    sandbox_.log().Clear();
    Answer got = Post(body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, Envelope(false, "60001", "Connection Information is invalid."));
    auto errors = sandbox_.log().WithCode("60001");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_FALSE(errors[0].msg.empty());
  }
  EXPECT_NE(sandbox_.log().Entries().back().msg.find("\"up\""), std::string::npos)
      << "the refusal names the directive";
  EXPECT_TRUE(sandbox_.fake().Calls().empty());
  EXPECT_TRUE(RoamingEntries().empty());
  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 200ms).empty());
  EXPECT_EQ(CurrentState().State, "DISCONNECTED");
}

// Each failure before the monitor starts answers 500, leaves the state at CONNECTING and no
// credential file behind.
TEST_F(Launcher, LaunchFailures) {
  const std::string roaming = SessionSandbox::RoamingWindows();
  using Prepare = std::function<std::shared_ptr<void>()>;
  struct Row {
    const char* what;
    Prepare prepare;  // what it returns lives until the request has answered
    int code;
    std::string message;  // the entry starts with it
    std::string reason;   // ... and ends with it
    std::vector<std::string> left;
  };
  const fs::path folder = sandbox_.Roaming();
  const std::vector<Row> rows = {
      {"roaming folder missing",
       [&] { fs::remove_all(folder); return nullptr; },
       62002, "auth info write to temp erroropen " + roaming, ": no such file or directory", {}},
      {"profile is a folder",
       [&] { fs::create_directory(folder / "connect.ovpn"); return nullptr; },
       62003, "ovpn write to temp erroropen " + roaming + "connect.ovpn", ": is a directory", {"connect.ovpn/"}},
      {"output log is a folder",
       [&] { fs::create_directory(folder / "last_connection.log"); return nullptr; },
       62005, "openvpn last_connection create erroropen " + roaming + "last_connection.log", ": is a directory",
       {"connect.ovpn", "last_connection.log/"}},
      {"no powershell.exe to start",
       [] { return std::make_shared<NoPowershell>(); },
       62006, "openvpn connect cmd start error", "powershell.exe\": executable file not found in $PATH",
       {"connect.ovpn", "last_connection.log"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    // The user and disk are known before the failure is set up, as in a running service.
    ASSERT_EQ(qcs::helpers::Users().GetAppDataLocation(), roaming);
    sandbox_.log().Clear();
    const size_t callsBefore = sandbox_.fake().Calls().size();

    Answer got;
    {
      auto held = row.prepare();
      got = Post(Body("user", "pass", kProfile, "t"));
    }
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, Envelope(false, "60004", "Connecting to VPN has failed."));
    auto entries = sandbox_.log().WithCode(std::to_string(row.code));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_TRUE(entries[0].msg.starts_with(row.message)) << entries[0].msg;
    EXPECT_TRUE(entries[0].msg.ends_with(row.reason)) << entries[0].msg;
    auto answered = sandbox_.log().WithCode("60004");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(entries[0].msg.ends_with(answered[0].msg)) << "the answer's entry carries the same error";

    if (fs::exists(folder)) {
      EXPECT_EQ(RoamingEntries(), row.left) << "the credential file must be gone";
    }
    EXPECT_EQ(CurrentState().State, "CONNECTING");
    EXPECT_EQ(sandbox_.Events(1), std::vector<std::string>{"STATE_CHANGED CONNECTING null null"});
    EXPECT_EQ(sandbox_.fake().Calls().size(), callsBefore) << "nothing ran, not even a kill";
  }
  EXPECT_EQ(server_->Accepted(), 0u) << "no monitor was started";
}
