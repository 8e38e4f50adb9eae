// The helper service's control of the connection service, both real executables on their real
// ports, with the Linux stand-ins and the development service manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The tests use this one name as the unit name, as the ending of journal lines and as the stem of
// the unit file under /units.
const std::string kConnect = "quelvar-connect-service";

// Doubled braces are fmt's escape for literal ones, so only the three single pairs are filled:
// (true, "80002", "x") gives
// {"status":true,"message":{"code":"80002","description":"x"},"results":null}. The description
// goes in unescaped, so it must hold no quote or backslash. Bodies are compared as text, so key
// order and spacing count too.
std::string Envelope(bool status, std::string_view code, std::string_view description) {
  return fmt::format(R"j({{"status":{},"message":{{"code":"{}","description":"{}"}},"results":null}})j",
                     status ? "true" : "false", code, description);
}

// Another account's program that takes the connection service's port as soon as it is free and
// passes on everything sent to it: a forked child running as nobody.
class Squatter {
 public:
  // Has to be the id of the account called nobody, because SquatterText expects the helper to log
  // that name.
  static constexpr uid_t kNobody = 65534;

  // On a failed pipe or fork pid_ stays -1, and the tests notice through pid() or WaitBound(). The
  // child runs on without an exec, so it is still this test's executable, which SquatterText
  // relies on. O_CLOEXEC keeps the pipes out of programs the test starts, which could otherwise
  // hold a write end open.
  Squatter() {
    int bound[2], heard[2];
    if (::pipe2(bound, O_CLOEXEC) != 0 || ::pipe2(heard, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Groups go first and the user id last: once root is given up, the other two calls would be
      // refused. Setting the real, effective and saved ids leaves no way back to root. The child
      // leaves by _exit so that it runs none of the test program's exit handlers and flushes none
      // of its copied buffers.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(126);
      }
      Serve(bound[1], heard[1]);
      ::_exit(0);
    }
    ::close(bound[1]);
    ::close(heard[1]);
    // With the parent's write ends closed, the child's exit shows up as end of file here, so
    // WaitBound() fails at once instead of waiting out its limit. The heard pipe is made
    // non-blocking so that Heard() can drain it and return while the child still lives.
    bound_ = bound[0];
    heard_ = heard[0];
    ::fcntl(heard_, F_SETFL, O_NONBLOCK);
  }
  ~Squatter() {
    // The guard matters: kill(-1, SIGKILL) from root would hit nearly every process on the
    // machine. Waiting for the child ensures it is gone, and its hold on the port with it, before
    // the next test needs that port.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(bound_);
    ::close(heard_);
  }
  pid_t pid() const { return pid_; }
  // It holds the port, within `limit`.
  bool WaitBound(std::chrono::milliseconds limit) {
    // True needs the byte itself: if the child died unbound, poll also reports the pipe but read
    // returns 0. The byte is consumed, so after one success a later call would time out. A call
    // that timed out may be repeated, as the restart test does.
    pollfd wait{bound_, POLLIN, 0};
    char byte;
    return ::poll(&wait, 1, static_cast<int>(limit.count())) == 1 && ::read(bound_, &byte, 1) == 1;
  }
  // Everything sent to it so far, each connection it took marked by a line "connection".
  std::string Heard() {
    // Reading empties the pipe, so the text is gathered in heard_so_far_ and each call returns the
    // whole history. The loop ends when the empty pipe makes read return -1, or at end of file.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(heard_, buffer, sizeof buffer)) > 0) heard_so_far_.append(buffer, static_cast<size_t>(n));
    return heard_so_far_;
  }

 private:
  // Tries to bind for up to 60 s, then accepts and reads for up to 60 s more.
  static void Serve(int bound, int heard) {
    // SO_REUSEADDR lets the bind succeed while old connections of the killed service linger in
    // TIME_WAIT. It does not let the child share the port with a live listener, so the bind still
    // fails while the service runs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kConnectPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = false;
    // 300,000 tries with 200 microseconds between them make about 60 s. The pause is this short
    // because the port is free only between the old process's end and the new one's bind.
    for (int attempt = 0; attempt < 300'000 && !taken; ++attempt) {
      taken = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      if (!taken) ::usleep(200);
    }
    // The byte is sent only after listen, so once WaitBound() returns true a connection to the
    // port is taken rather than refused.
    if (!taken || ::listen(listener, 16) != 0) return;
    (void)!::write(bound, "b", 1);
    // 600 idle rounds of 100 ms make 60 s; rounds that serve a connection can take longer.
    for (int round = 0; round < 600; ++round) {
      pollfd wait{listener, POLLIN, 0};
      if (::poll(&wait, 1, 100) != 1) continue;
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      (void)!::write(heard, "connection\n", 11);
      char buffer[4096];
      pollfd data{connection, POLLIN, 0};
      ssize_t n;
      // Nothing is ever answered. The connection is dropped when the peer closes it or stays
      // silent for 500 ms, so a silent client cannot hold up the next one for long.
      while (::poll(&data, 1, 500) == 1 && (n = ::read(connection, buffer, sizeof buffer)) > 0)
        (void)!::write(heard, buffer, static_cast<size_t>(n));
      ::close(connection);
    }
  }

  pid_t pid_ = -1;
  int bound_ = -1, heard_ = -1;
  std::string heard_so_far_;
};

// How the helper's log names the squatter.
std::string SquatterText(const Squatter& squatter) {
  // The forked child never changed its executable, so the test's own /proc/self/exe is the path of
  // the squatter too.
  return fmt::format("process {} ({}, account nobody)", squatter.pid(),
                     std::filesystem::canonical("/proc/self/exe").string());
}

// Only the helper runs after SetUp. A test that needs the connection service calls
// StartConnectService() or the load route; the others count on its port being free for a fake, a
// squatter or nobody. The ports are fixed, so two of these tests cannot share one network at the
// same time.
class Control : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.StartHelper()) << machine_.helper().Log(); }

  qc::Result<HttpResult> Get(std::string_view target) {
    return Request("GET", "127.0.0.1", kHelperPort, target, {}, {}, 60s);
  }
  // Journal lines of the service manager that carry `args`, in the connection service's folder.
  size_t CountInJournal(const std::string& args) const {
    // A journal line is the working folder, a tab and the arguments. Comparing whole lines also
    // proves the folder, and keeps "start" from counting a "restart".
    const std::string line = machine_.ConnectServiceFolder() + "\t" + args;
    auto journal = machine_.Journal();
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), line));
  }
  // What the service manager was asked to do with the connection service.
  std::vector<std::string> ConnectServiceJournal() const {
    // Matches by the ending alone, whatever the verb or folder, so an empty result means no
    // request ended in the service's name.
    std::vector<std::string> lines;
    for (const auto& line : machine_.Journal())
      if (line.ends_with(kConnect)) lines.push_back(line);
    return lines;
  }
  // The connection service installed and started by its own verbs, answering on its port.
  void StartConnectService() {
    // A failed ASSERT leaves only this function, not the test that called it.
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
  // One start came from StartConnectService() and one from the route, so the route started the
  // service exactly once.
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
  // No stop and no start was requested: the failed disconnect ended the route before it reached
  // the service manager.
  EXPECT_TRUE(ConnectServiceJournal().empty());
}

TEST_F(Control, RestartRefusedByTheConnectionServiceIsNotCarriedOut) {
  struct Case {
    std::string status_line;
    std::string error;
  };
  // Each fake answers with the same "{}" body, so the logged error can only follow from the status
  // line. The caller gets one and the same answer in all four cases. The fake is local to the loop
  // body, which frees the port for the next one.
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
    // Exactly one request means that a refusal is not retried.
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
  // A missing entry gives end(). Without a stop line, stop < disable is false; without a disable
  // line it could still hold, hence the second condition.
  auto stop = std::find(journal.begin(), journal.end(), machine_.ConnectServiceFolder() + "\tstop " + kConnect);
  auto disable = std::find(journal.begin(), journal.end(), machine_.ConnectServiceFolder() + "\tdisable " + kConnect);
  EXPECT_TRUE(stop < disable && disable != journal.end());
}

TEST_F(Control, VerbsFailOnlyWhenTheirCommandCannotRun) {
  // With its folder gone, no verb can be run there. Each case then expects two log entries, the
  // runner's code and the route's. No code occurs in two cases, so an entry left by an earlier
  // case cannot satisfy a later one.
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

// A user who binds the connection service's port while /restart-service has it down gets no
// "services restarted": the route fails and names the holder, the service's own start names it
// too, and nothing reaches the squatter.
TEST_F(Control, RestartFailsWhenAnotherAccountTookThePort) {
  StartConnectService();
  // Created after the service is up, so its first binds fail, and before the route is called, so
  // it is already retrying when the port falls free.
  Squatter squatter;
  ASSERT_GT(squatter.pid(), 0);
  EXPECT_FALSE(squatter.WaitBound(200ms));  // the service holds the port so far

  auto r = Get("/restart-service");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(squatter.WaitBound(1s)) << machine_.helper().Log();
  EXPECT_EQ(r->status, 400) << machine_.helper().Log();
  EXPECT_EQ(r->body, Envelope(false, "100002", "could not restart service"));
  // The port is spelled out here while the squatter binds kConnectPort; the two must agree.
  const std::string held = "127.0.0.1:49203 is held by " + SquatterText(squatter) + ", not by the connection service";
  EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- 110001 -*- " + held));
  EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- 100002 -*- " + held));
  EXPECT_EQ(machine_.helper().Log().find("services restarted"), std::string::npos);
  // The started service found its port taken and said by whom.
  const std::string port_entry = "Port 49203 is already in use by " + SquatterText(squatter) + "\n";
  // The unit's output comes from another process and may lag behind the route's answer, so it is
  // polled for up to 100 x 50 ms = 5 s. The check after the loop decides.
  for (int i = 0; i < 100 && machine_.UnitOutput(kConnect).find(port_entry) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(machine_.UnitOutput(kConnect).find(port_entry), std::string::npos) << machine_.UnitOutput(kConnect);
  // An accepted connection alone would leave a "connection" line, so empty text rules out even a
  // connect that sent no data.
  EXPECT_EQ(squatter.Heard(), "");
}

// The same for /load-service with the port taken before the service is started.
TEST_F(Control, LoadFailsWhenAnotherAccountHoldsThePort) {
  Squatter squatter;
  // The route must not run before the port is held, or the service could win the port and load
  // normally.
  ASSERT_TRUE(squatter.WaitBound(5s));
  auto r = Get("/load-service");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 400) << machine_.helper().Log();
  EXPECT_EQ(r->body, Envelope(false, "80005", "Could not background service loaded."));
  const std::string held = "127.0.0.1:49203 is held by " + SquatterText(squatter) + ", not by the connection service";
  // The same two codes as when the command cannot run, so only the text naming the holder tells
  // this failure apart.
  EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- 81006 -*- " + held));
  EXPECT_TRUE(machine_.helper().WaitForLog("[ERROR] -*- 80005 -*- " + held));
  EXPECT_EQ(squatter.Heard(), "");
}
