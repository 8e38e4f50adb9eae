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
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/user_resolution.h"
#include "common/http/http.h"
#include "common/platform/native_path.h"
#include "connection/support/sandbox_seams.h"
#include "connection/support/session_sandbox.h"
#include "service/controllers/vpn/vpn.h"
#include "service/helpers/program.h"
#include "service/modules/session/machine_seams.h"
#include "service/modules/session/session_registry.h"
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

// The serializer escapes quotes and the CR LF pairs of a profile, so the handler's parser gets
// back the same bytes. dump() throws on text that is not valid UTF-8.
std::string Body(const std::string& user, const std::string& password, const std::string& vpn,
                 const std::string& token) {
  return json{{"user_name", user}, {"password", password}, {"vpn", vpn}, {"token", token}}.dump();
}

struct Answer {
  int status = 0;
  // Holds a discarded value if the response was not JSON; comparing it with an expected body then
  // fails the check instead of throwing.
  json body;
};

// Calls the handler directly on the calling thread, without a socket, and returns once the handler
// has returned. Tests that expect a launch go through StartConnect instead, because the management
// port must start listening while the handler is still at work.
Answer Post(qcs::modules::SessionRegistry& sessions, const std::string& body) {
  qc::http::Request request;
  request.method = "POST";
  request.target = request.path = "/vpn/connect";
  request.body = body;
  qc::http::Context c(std::move(request));
  qcs::controllers::vpn::Connect(c, sessions);
  return {c.response().status, json::parse(c.response().body, nullptr, false)};
}

// With results left out the field is still present as JSON null. Tests compare the whole body, so
// an additional or missing field fails them too.
json Envelope(bool status, const std::string& code, const std::string& description, json results = nullptr) {
  return {{"status", status}, {"message", {{"code", code}, {"description", description}}}, {"results", results}};
}

// A search path without any powershell.exe, for as long as it lives.
struct NoPowershell {
  // Must stay declared before path, whose initializer reads it; members are built in declaration
  // order. They are destroyed in reverse, so the override ends before its folder does.
  TempDir empty;
  EnvOverride path{"PATH", empty.str()};
};

bool IsLaunch(const FakeCall& call) { return call.command.starts_with(qc::commands::OpenVPNExe); }

// Fixture that joins a sandboxed machine, the session registry under test and a fake management
// server. The server exists only between a launch and EndMonitor, so a null server_ means that no
// launch was seen or that the run has been ended.
class Launcher : public ::testing::Test {
 protected:
  void TearDown() override {
    // The monitor works on its own, so its errors do not show up in a failed check; they are
    // printed here to explain the failure.
    if (HasFailure())
      for (const auto& e : sandbox_.log().WithCode("64002")) std::cerr << "monitor error: " << e.msg << "\n";
    // An ASSERT that fails inside EndMonitor leaves only that function, so the wait for the fakes
    // below still runs.
    EndMonitor();
    EXPECT_TRUE(sandbox_.WaitForFakesToEnd());
  }

  // Posts the request on its own thread and, once the scripted powershell.exe was asked to
  // launch OpenVPN, plays OpenVPN's side of the management port (OpenVPN listens only once it
  // runs; before the launch the port must be free).
  std::future<Answer> StartConnect(const std::string& body) {
    // Counted before the request's thread starts, since a test may connect more than once: with
    // one earlier launch recorded, only a second one ends the wait below.
    const size_t launchesBefore = Launches().size();
    auto answer = std::async(std::launch::async, [this, body] { return Post(sessions_, body); });
    // Polls for at most 500 rounds of 20 ms, about 10 s. An answer that arrives first ends the
    // loop early, because a request that was refused or has failed will never launch anything.
    for (int i = 0; i < 500 && Launches().size() == launchesBefore; ++i)
      if (answer.wait_for(20ms) == std::future_status::ready) break;
    // The count is read again because the answer may have ended the loop. A server left from an
    // earlier launch is kept, as a second one could not listen on the same port.
    if (Launches().size() > launchesBefore && !server_) {
      auto server = FakeManagementServer::Start();
      EXPECT_TRUE(server) << server.error().text;
      if (server) server_ = std::move(*server);
    }
    // The destructor of a future from std::async waits for its task. A test that leaves early
    // through an ASSERT therefore still lets Post finish while the fixture's members are alive.
    return answer;
  }
  Answer Connect(const std::string& body) {
    // Only for requests whose answer is awaited at once; a test that must look at files during the
    // launch uses StartConnect. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    auto answer = StartConnect(body);
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }

  // Ends the current monitor run as OpenVPN's exit would, waits until its slot is free, and
  // frees the management port for the next launch.
  void EndMonitor() {
    // The order matters: closing the connection lets the monitor finish, the wait confirms that
    // the session has let go, and only then is the server dropped. StartConnect starts a new
    // server only when server_ is null. Without a server, as after a refused request, only the
    // wait remains.
    if (server_) server_->CloseClient();
    ASSERT_TRUE(sessions_.WaitUntilFree(15s)) << "the session still holds the slot";
    server_.reset();
  }

  std::vector<FakeCall> Launches() const {
    std::vector<FakeCall> launches;
    for (auto& call : sandbox_.fake().Calls())
      if (IsLaunch(call)) launches.push_back(std::move(call));
    return launches;
  }

  // Files in the roaming folder by name; folders marked with a closing slash.
  std::vector<std::string> RoamingEntries() const { return Entries(sandbox_.Roaming()); }
  // What the service keeps for the session it launched, out of every user's reach.
  fs::path SessionFolder() const { return sandbox_.DriveRoot() / "C/ProgramData/Quelvar Connect/run/session"; }

  // A missing folder gives an empty list, since the error_code overload does not throw.
  // is_directory follows links, so a link to a file is listed by its plain name, without a slash.
  static std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    // Directory iteration has no defined order; sorting lets the result be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string ReadFile(const fs::path& path) {
    // Binary mode keeps CR LF as it is. A file that cannot be opened reads as an empty string, so
    // a comparison with expected content fails rather than throws.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and therefore destroyed last: the server and the registry go while the sandbox
  // they work in still exists.
  SessionSandbox sandbox_;
  std::unique_ptr<FakeManagementServer> server_;
  qcs::modules::SessionRegistry sessions_{qc::testing::SandboxSeams};
};

}  // namespace

// Checks one successful connect in three stages: while the fake still runs, after the answer, and
// after the session's end. The credential file must exist in the first and be gone in the second;
// the session folder goes in the third.
TEST_F(Launcher, WritesFilesAndStartsOpenVPN) {
  // The fake stays up a while, as OpenVPN would; the credential file exists during it.
  sandbox_.fake().Default(FakeReply{.stdoutText = "OpenVPN 2.6 started\n", .delayMs = 1500});
  auto answer = StartConnect(Body("user", "s3cret-pw", kProfile, "123456"));

  ASSERT_TRUE(server_) << "no launch";
  ASSERT_TRUE(server_->WaitForClient(1, 10s)) << "no monitor came to the management port";
  const auto launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  const FakeCall& launch = launches[0];

  std::smatch m;
  // The credential file's name differs from launch to launch, so it is read from the command, as
  // the text between the single quotes.
  ASSERT_TRUE(std::regex_search(launch.command, m, std::regex("--auth-user-pass '([^']*)'"))) << launch.command;
  const std::string credential = m[1];
  const std::string session = "C:\\ProgramData\\Quelvar Connect\\run\\session\\";
  ASSERT_TRUE(credential.starts_with(session)) << credential;
  // regex_match must cover everything after the folder, so the name is exactly ten letters or
  // digits and no further subfolder can slip in.
  EXPECT_TRUE(std::regex_match(credential.substr(session.size()), std::regex("[A-Za-z0-9]{10}"))) << credential;
  // With the one variable part known, the rest of the command is compared exactly. This also shows
  // that neither the password nor the token is an argument.
  EXPECT_EQ(launch.command, qc::text::Fill(qc::commands::ConnectFormat,
                                           {qc::commands::OpenVPNExe, session + "connect.ovpn", credential,
                                            session + "management.pw"}));
  EXPECT_EQ(launch.args.at(0), "/c");
  EXPECT_TRUE(launch.cwd.ends_with("/service-folder/lib/win/openvpn")) << launch.cwd;
  // The token travels on standard input only.
  EXPECT_EQ(launch.stdinText, "123456");

  // OpenVPN reads what was checked from the protected folder; the user's copy is only a copy.
  const fs::path credentialFile = qc::platform::NativePath(credential);
  // User name and password on two lines, with LF between them and no line end after the password.
  EXPECT_EQ(ReadFile(credentialFile), "user\ns3cret-pw");
  struct stat st {};
  for (const fs::path& file : {credentialFile, SessionFolder() / "connect.ovpn", SessionFolder() / "management.pw"}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(ReadFile(SessionFolder() / "connect.ovpn"), kProfile);
  EXPECT_EQ(ReadFile(sandbox_.Roaming() / "connect.ovpn"), kProfile);
  // Waiting for this line comes before reading Passwords(): the monitor sends it after it has
  // answered the prompt, so the password has been recorded by then.
  ASSERT_TRUE(server_->WaitForLine("state on")) << "the monitor answered the password prompt";
  EXPECT_EQ(server_->Passwords(), std::vector<std::string>{std::string(qc::text::Trim(ReadFile(SessionFolder() / "management.pw")))});
  EXPECT_GE(server_->Passwords().at(0).size(), 32u);

  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  Answer got = answer.get();
  EXPECT_EQ(got.status, 200);
  // The state is still CONNECTING with no addresses, because the fake server has sent no state
  // notification by the time of the answer.
  json state = {{"state", "CONNECTING"}, {"type", ""}, {"local_ip", nullptr}, {"public_ip", nullptr},
                {"connection_time", 0}};
  EXPECT_EQ(got.body, Envelope(true, "60002", "Connecting to VPN.", state));
  EXPECT_FALSE(fs::exists(credentialFile)) << "the credential file outlived the request";
  EXPECT_EQ(ReadFile(sandbox_.Roaming() / "last_connection.log"), "OpenVPN 2.6 started\n");

  const auto entries = sandbox_.log().Entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      LogEntry{"INFO", "-----", "Open VPN Connect Command" + launch.command}),
            entries.end());
  // Goes through all entries, including the launch command's own, which may name the secret files
  // but not hold their contents.
  for (const auto& e : entries) {
    EXPECT_EQ(e.msg.find("s3cret-pw"), std::string::npos) << "password logged: " << e;
    EXPECT_EQ(e.msg.find(server_->Passwords().at(0)), std::string::npos) << "management password logged: " << e;
  }
  EXPECT_EQ(sandbox_.Events(1), std::vector<std::string>{"STATE_CHANGED CONNECTING null null"});

  // The session's end takes its files with it.
  EndMonitor();
  EXPECT_FALSE(fs::exists(SessionFolder()));
}

// What OpenVPN printed in its first seconds decides the notices; the answer is 200 either way.
TEST_F(Launcher, OutputScan) {
  // This line must not contain the word "certificate": the rows below tell 64005 from 64006 by
  // whether that word appears elsewhere in the output.
  const std::string verify = "VERIFY ERROR: depth=0, error=unhandled critical extension: CN=server, serial=2\n";
  const std::string certificateLine = "OpenSSL: error:0A000086:SSL routines::certificate verify failed\n";
  const std::vector<std::string> disconnected = {"STATE_CHANGED CONNECTING null null",
                                                 "STATE_CHANGED DISCONNECTED null null",
                                                 "SEND_INFO 64002 success Successfully disconnected."};
  // Builds the four events of a failed row: connecting, disconnected, the ordinary end notice, and
  // last the notice that gives the reason.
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
  // The rows fix the precedence. AUTH_FAILED gives 64004 even when it comes last in a text with
  // both other signs; VERIFY ERROR together with lower-case "certificate" gives 64005; VERIFY
  // ERROR without it gives 64006.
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
    // All rows share one sandbox, so the state and the recorded events are cleared first, and
    // kills are counted as a difference because their count keeps growing.
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    const size_t killsBefore = sandbox_.Calls(qc::commands::KillOpenVPN);
    sandbox_.fake().Default(FakeReply{.stdoutText = row.output});

    Answer got = Connect(Body("user", "pass", kProfile, ""));
    // The row without a failure expects one event, the failed ones four.
    const bool failed = row.events.size() > 1;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body["message"], (json{{"code", "60002"}, {"description", "Connecting to VPN."}}));
    // The code and text of the message stay the same either way; only the state in the results
    // shows that the scan has already ended the session.
    EXPECT_EQ(got.body["results"]["state"], failed ? "DISCONNECTED" : "CONNECTING");
    EXPECT_EQ(sandbox_.Events(row.events.size()), row.events);
    EXPECT_EQ(sandbox_.Calls(qc::commands::KillOpenVPN) - killsBefore, failed ? 1u : 0u);
    // Demanded only when the session goes on; after a failure it may be over before its monitor
    // has reached the port.
    if (!failed) {
      EXPECT_TRUE(server_->WaitForClient(1));
    }
    // OpenVPN's end closes the management connection: silent once the scan has disconnected.
    EndMonitor();
    const std::vector<std::string> closing = {"STATE_CHANGED DISCONNECTED null null",
                                              "SEND_INFO 64002 success Successfully disconnected."};
    EXPECT_EQ(sandbox_.Events(failed ? 0 : 2), failed ? std::vector<std::string>{} : closing);
  }
}

// The request is refused before anything is written, started or changed.
TEST_F(Launcher, InvalidRequests) {
  // A refused profile tells the desktop UI where and why.
  const json refusal = {{"class", "runs a program or loads code"},
                        {"directive", "up"},
                        {"line", 3},
                        {"reason", "runs a script when the tunnel comes up"}};
  const std::vector<std::tuple<const char*, std::string, json>> rows = {
      {"empty body", "", nullptr},
      {"a field of another type", R"({"user_name": 5})", nullptr},
      {"a profile that runs a program", Body("user", "pass", "client\nremote 127.0.0.1 1194\nup /bin/sh\n", ""),
       refusal},
  };
  for (const auto& [what, body, results] : rows) {
    SCOPED_TRACE(what);
    // Cleared for each row so that exactly one 60001 entry can be demanded. The check after the
    // loop also relies on it, and on the profile row coming last.
    sandbox_.log().Clear();
    Answer got = Post(sessions_, body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, Envelope(false, "60001", "Connection Information is invalid.", results));
    auto errors = sandbox_.log().WithCode("60001");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_FALSE(errors[0].msg.empty());
  }
  EXPECT_EQ(sandbox_.log().Entries().back().msg,
            "The profile was refused at line 3: \"up\" runs a program or loads code: runs a script when the tunnel "
            "comes up");
  EXPECT_TRUE(sandbox_.fake().Calls().empty());
  EXPECT_TRUE(RoamingEntries().empty());
  // Waits the full 200 ms, so that an event sent late from another thread would still be caught.
  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 200ms).empty());
  EXPECT_EQ(CurrentState().State, "DISCONNECTED");
}

// Each failure before the monitor starts answers 500, brings the state back to DISCONNECTED and
// leaves no session file behind; links planted in the user's folder are not followed.
TEST_F(Launcher, LaunchFailures) {
  // Ends with a separator: file names are appended to it directly, and the row with the missing
  // folder cuts the last character off.
  const std::string roaming = SessionSandbox::RoamingWindows();
  using Prepare = std::function<std::shared_ptr<void>()>;
  struct Row {
    const char* what;
    Prepare prepare;  // what it returns lives until the request has answered
    int code;
    std::string message;  // the entry starts with it
    std::string reason;   // ... and ends with it
    // What the roaming folder holds afterwards, which shows how far the launch got.
    std::vector<std::string> left;
  };
  const fs::path folder = sandbox_.Roaming();
  TempDir outside;
  const fs::path target = outside.path() / "root-only";
  // The inner lambda copies name, because the parameter is gone when plant returns; folder and
  // target are locals of the test and may be held by reference. Anything written through the link
  // would replace "keep" in the target.
  auto plant = [&](const char* name) {
    return [&, name] {
      std::ofstream(target) << "keep";
      fs::create_symlink(target, folder / name);
      return nullptr;
    };
  };
  // The codes follow the steps of the launch: 62003 for the profile, 62005 for the output log,
  // 62006 for the start. A missing powershell.exe is noticed with both files in place, whereas a
  // taken port leaves none, so the port is checked before anything is written.
  const std::vector<Row> rows = {
      {"roaming folder missing",
       [&] { fs::remove_all(folder); return nullptr; },
       62003, "ovpn write to temp erroropen " + roaming.substr(0, roaming.size() - 1), ": no such file or directory",
       {}},
      {"profile is a folder",
       [&] { fs::create_directory(folder / "connect.ovpn"); return nullptr; },
       62003, "ovpn write to temp erroropen " + roaming + "connect.ovpn", ": is a directory", {"connect.ovpn/"}},
      {"a link planted as the profile", plant("connect.ovpn"),
       62003, "ovpn write to temp erroropen " + roaming + "connect.ovpn", "", {"connect.ovpn"}},
      {"output log is a folder",
       [&] { fs::create_directory(folder / "last_connection.log"); return nullptr; },
       62005, "openvpn last_connection create erroropen " + roaming + "last_connection.log", ": is a directory",
       {"connect.ovpn", "last_connection.log/"}},
      {"a link planted as the output log", plant("last_connection.log"),
       62005, "openvpn last_connection create erroropen " + roaming + "last_connection.log", "",
       {"connect.ovpn", "last_connection.log"}},
      {"no powershell.exe to start",
       [] { return std::make_shared<NoPowershell>(); },
       62006, "openvpn connect cmd start error", "powershell.exe\": executable file not found in $PATH",
       {"connect.ovpn", "last_connection.log"}},
      {"management port taken by another program",
       [] {
         // The shared_ptr<void> keeps the server's own deleter, so dropping it closes the port
         // again. If the server could not start, the row runs with a free port and fails its
         // checks.
         auto squatter = FakeManagementServer::Start();
         return squatter ? std::shared_ptr<void>(std::move(*squatter)) : nullptr;
       },
       62006, "openvpn connect cmd start errorthe management port is already in use: listen tcp localhost:7505",
       "address already in use", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes links as links, without touching their target, so each row starts from an empty
    // folder.
    fs::remove_all(folder);
    fs::create_directories(folder);
    qcs::modules::ResetStateForTesting();
    sandbox_.recorder().Take();
    // The user and disk are known before the failure is set up, as in a running service.
    ASSERT_EQ(qcs::helpers::Users().GetAppDataLocation(), roaming);
    sandbox_.log().Clear();
    // Two rows share code 62006, so the expected count further down also looks at left: the taken
    // port leaves no files and still allows one kill, while without powershell.exe none can run.
    const size_t killsBefore = sandbox_.Calls(qc::commands::KillOpenVPN);

    Answer got;
    {
      // Lives just for the request. The search path and the port are restored before the checks
      // and before the next row is set up.
      auto held = row.prepare();
      got = Post(sessions_, Body("user", "pass", kProfile, "t"));
    }
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, Envelope(false, "60004", "Connecting to VPN has failed."));
    auto entries = sandbox_.log().WithCode(std::to_string(row.code));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    // Only the start and the end are compared, which leaves the text between them free. An empty
    // reason matches every ending, as in the two rows with a planted link.
    EXPECT_TRUE(entries[0].msg.starts_with(row.message)) << entries[0].msg;
    EXPECT_TRUE(entries[0].msg.ends_with(row.reason)) << entries[0].msg;
    auto answered = sandbox_.log().WithCode("60004");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(entries[0].msg.ends_with(answered[0].msg)) << "the answer's entry carries the same error";

    // The first row removes the folder, so there may be nothing to list.
    if (fs::exists(folder)) {
      EXPECT_EQ(RoamingEntries(), row.left);
    }
    EXPECT_FALSE(fs::exists(SessionFolder())) << "the credential file must be gone";
    // The target exists only in the rows that plant a link; it is removed at the end of each row
    // so that this stays true.
    if (fs::exists(target)) {
      EXPECT_EQ(ReadFile(target), "keep") << "a planted link was followed";
    }
    EXPECT_EQ(CurrentState().State, "DISCONNECTED");
    EXPECT_EQ(sandbox_.Events(3), (std::vector<std::string>{"STATE_CHANGED CONNECTING null null",
                                                            "STATE_CHANGED DISCONNECTED null null",
                                                            "SEND_INFO 64002 success Successfully disconnected."}));
    // Only the kill of the session's end ran (it cannot without powershell.exe).
    EXPECT_EQ(sandbox_.Calls(qc::commands::KillOpenVPN) - killsBefore, row.code == 62006 && row.left.size() ? 0u : 1u);
    EXPECT_TRUE(Launches().empty());
    fs::remove(target);
  }
  EXPECT_FALSE(server_) << "no monitor was started";
}

// One connect at a time: while a session holds the management slot, another connect gives up
// at once, holding no thread, without writing or announcing anything; after the session it
// works again.
TEST_F(Launcher, ConnectWhileASessionRunsIsRefused) {
  Answer first = Connect(Body("user", "pass", kProfile, ""));
  ASSERT_EQ(first.status, 200);
  // The monitor is connected before the others start, so the slot is certainly held.
  ASSERT_TRUE(server_->WaitForClient(1, 10s));
  // Takes the CONNECTING event of the first connect; whatever is recorded from here on would come
  // from a refused one.
  sandbox_.Events(1);
  const auto filesBefore = Entries(SessionFolder());

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> more;
  // Four requests at the same time, with another user and a different profile, so that an
  // overwritten file would show in the comparison with kProfile below.
  for (int i = 0; i < 4; ++i)
    more.push_back(std::async(std::launch::async, [this] { return Post(sessions_, Body("other", "pw2", "client\n", "")); }));
  for (auto& answer : more) {
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 500);
  }
  // All four together must take less than a second, which rules out that a refused connect waits
  // for the slot.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(Launches().size(), 1u);
  // Compares names only, but a credential file has a new name for each launch, so an additional
  // one would show.
  EXPECT_EQ(Entries(SessionFolder()), filesBefore) << "a refused connect wrote something";
  EXPECT_EQ(ReadFile(sandbox_.Roaming() / "connect.ovpn"), kProfile);
  EXPECT_TRUE(sandbox_.recorder().WaitFor(1, 200ms).empty()) << "a refused connect changed the state";

  EndMonitor();
  Answer again = Connect(Body("user", "pass", kProfile, ""));
  EXPECT_EQ(again.status, 200);
  // The count covers the whole test: one launch from the first connect and one from this, none
  // from the four refused.
  EXPECT_EQ(Launches().size(), 2u);
}
