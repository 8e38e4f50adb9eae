// The helper service's control of the connection service, both real executables on their real
// ports, with the Linux stand-ins and the development service manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "helper/support/installed_services.h"
#include "support/http_client.h"
#include "support/scripted_http_server.h"

using namespace qc::testing;
using namespace std::chrono_literals;

namespace {

const std::string kConnect = "quelvar-connect-service";

std::string Envelope(bool status, std::string_view code, std::string_view description) {
  return fmt::format(R"j({{"status":{},"message":{{"code":"{}","description":"{}"}},"results":null}})j",
                     status ? "true" : "false", code, description);
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.StartHelper()) << machine_.helper().Log(); }

  qc::Result<HttpResult> Get(std::string_view target) {
    return Request("GET", "127.0.0.1", kHelperPort, target, {}, {}, 60s);
  }
  // Journal lines of the service manager that carry `args`, in the connection service's folder.
  size_t CountInJournal(const std::string& args) const {
    const std::string line = machine_.ConnectServiceFolder() + "\t" + args;
    auto journal = machine_.Journal();
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), line));
  }
  // What the service manager was asked to do with the connection service.
  std::vector<std::string> ConnectServiceJournal() const {
    std::vector<std::string> lines;
    for (const auto& line : machine_.Journal())
      if (line.ends_with(kConnect)) lines.push_back(line);
    return lines;
  }
  // The connection service installed and started by its own verbs, answering on its port.
  void StartConnectService() {
    ASSERT_TRUE(machine_.ConnectVerb("install"));
    ASSERT_TRUE(machine_.ConnectVerb("start"));
    ASSERT_TRUE(ConnectServiceAnswers()) << machine_.UnitOutput(kConnect);
  }

  InstalledServices machine_;
};

}  // namespace

TEST_F(Control, RestartDisconnectsKillsAndStartsANewProcess) {
  StartConnectService();
  auto before = machine_.UnitPid(kConnect);
  ASSERT_TRUE(before);

  auto r = Get("/restart-service");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << machine_.helper().Log();
  EXPECT_EQ(r->body, Envelope(true, "100001", "services restarted"));
  EXPECT_TRUE(machine_.helper().WaitForLog("[INFO] -*- 100001 -*- services restarted\n"));

  // The old process was asked to drop its VPN connection first, then killed.
  EXPECT_NE(machine_.UnitOutput(kConnect).find("Service has been successfully restarted."), std::string::npos);
  EXPECT_TRUE(ProcessGone(*before));
  ASSERT_TRUE(ConnectServiceAnswers()) << machine_.UnitOutput(kConnect);
  auto after = machine_.UnitPid(kConnect);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(CountInJournal("start " + kConnect), 2u);
}

TEST_F(Control, RestartWithTheConnectionServiceDownTouchesNothing) {
  auto r = Get("/restart-service");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, Envelope(false, "100002", "could not disconnect vpn from background service"));
  std::string log = machine_.helper().Log();
  EXPECT_NE(log.find("[ERROR] -*- 110003 -*- request error"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] -*- 100002 -*- "), std::string::npos) << log;
  EXPECT_TRUE(ConnectServiceJournal().empty());
}

TEST_F(Control, RestartRefusedByTheConnectionServiceIsNotCarriedOut) {
  struct Case {
    std::string status_line;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1 400 Bad Request", "Error occured"},
                                         {"HTTP/1.1 401 Unauthorized", "Unauthorized"},
                                         {"HTTP/1.1 404 Not Found", "User not found"},
                                         {"HTTP/1.1 500 Internal Server Error", "Cloud Internal server error"}}) {
    auto fake = ScriptedHttpServer::Start(
        [&](const ScriptedHttpServer::Seen&) { return ScriptedHttpServer::Answer(c.status_line, "{}"); },
        kConnectPort);
    ASSERT_TRUE(fake) << fake.error().text;
    auto r = Get("/restart-service");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, Envelope(false, "100002", "could not disconnect vpn from background service"));
    EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- 100002 -*- " + c.error + "\n")) << c.status_line;
    ASSERT_EQ((*fake)->Requests().size(), 1u);
    EXPECT_EQ((*fake)->Requests()[0].target, "/restart");
  }
  EXPECT_TRUE(ConnectServiceJournal().empty());
}

TEST_F(Control, KillRunsTheStopVerbInTheServiceFolder) {
  StartConnectService();
  auto pid = machine_.UnitPid(kConnect);
  ASSERT_TRUE(pid);
  auto r = Get("/kill-service");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Envelope(true, "80002", "Background service killed."));
  EXPECT_TRUE(machine_.helper().WaitForLog("[INFO] -*- 80002 -*- Background service killed.\n"));
  EXPECT_EQ(CountInJournal("stop " + kConnect), 1u);
  EXPECT_TRUE(ProcessGone(*pid));
  EXPECT_NE(machine_.UnitOutput(kConnect).find("I'm Stopping!"), std::string::npos);
}

TEST_F(Control, LoadThenUnload) {
  auto loaded = Get("/load-service");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->status, 200) << machine_.helper().Log();
  EXPECT_EQ(loaded->body, Envelope(true, "80006", "Background service loaded."));
  EXPECT_TRUE(ConnectServiceAnswers()) << machine_.UnitOutput(kConnect);
  EXPECT_TRUE(std::filesystem::exists(machine_.root() + "/units/" + kConnect + ".service"));

  auto unloaded = Get("/unload-service");
  ASSERT_TRUE(unloaded) << unloaded.error().text;
  EXPECT_EQ(unloaded->status, 200);
  EXPECT_EQ(unloaded->body, Envelope(true, "80004", "Background service unloaded."));
  EXPECT_FALSE(machine_.UnitPid(kConnect));
  EXPECT_FALSE(std::filesystem::exists(machine_.root() + "/units/" + kConnect + ".service"));
  // Stop before uninstall.
  auto journal = machine_.Journal();
  auto stop = std::find(journal.begin(), journal.end(), machine_.ConnectServiceFolder() + "\tstop " + kConnect);
  auto disable = std::find(journal.begin(), journal.end(), machine_.ConnectServiceFolder() + "\tdisable " + kConnect);
  EXPECT_TRUE(stop < disable && disable != journal.end());
}

TEST_F(Control, VerbsFailOnlyWhenTheirCommandCannotRun) {
  std::filesystem::remove_all(machine_.ConnectServiceFolder());
  struct Case {
    std::string route, code, description, runner_code;
  };
  for (const Case& c : std::vector<Case>{
           {"/load-service", "80005", "Could not background service loaded.", "81006"},
           {"/unload-service", "80003", "Could not background service unloaded.", "81004"},
           {"/kill-service", "80001", "Could not background service killed.", "81002"},
       }) {
    auto r = Get(c.route);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 400) << c.route;
    EXPECT_EQ(r->body, Envelope(false, c.code, c.description));
    EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- " + c.runner_code + " -*- ")) << c.route;
    EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- " + c.code + " -*- ")) << c.route;
  }
  EXPECT_TRUE(ConnectServiceJournal().empty());
}
