// The device and TAP adapter routes of the real executable, with the scripted fake or the Linux
// stand-ins, and the TAP re-installation at a start under the service manager.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "common/base/json.h"
#include "common/constants/commands.h"
#include "connection/support/running_service.h"
#include "support/fake_powershell.h"
#include "support/http_client.h"
#include "support/test_paths.h"

using namespace qc::testing;
using namespace std::chrono_literals;
namespace cmd = qc::commands;

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TrimEnd(std::string text) {
  // For text made only of blanks or line ends, find_last_not_of returns npos, and npos + 1 wraps
  // to 0, so the whole string is erased.
  text.erase(text.find_last_not_of(" \r\n") + 1);
  return text;
}

qc::Result<HttpResult> Get(std::string_view target) { return Request("GET", "127.0.0.1", kServicePort, target); }

size_t Count(const std::vector<std::string>& commands, std::string_view command) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

// Keeps just the removal and installation commands, in the order they ran, because the service may
// run others while starting.
std::vector<std::string> TapCommands(const FakePowershell& fake) {
  std::vector<std::string> tap;
  for (const auto& c : fake.Commands())
    if (c == cmd::TapRemove || c == cmd::TapInstall) tap.push_back(c);
  return tap;
}

// The links of this machine from sysfs, in index order.
struct SysLink {
  std::string name;
  // The kernel's interface flags, tested against the IFF_ bits.
  unsigned long flags = 0;
  std::string address;
  // Recognised by the tun_flags file, which the tun driver adds to its own devices.
  bool tunTap = false;
};
std::vector<SysLink> SysLinks() {
  std::vector<std::pair<int, SysLink>> links;
  for (const auto& dir : std::filesystem::directory_iterator("/sys/class/net")) {
    // sysfs prints the flags in hexadecimal, as in 0x1003, and strtoul with base 16 accepts the
    // prefix. A file that cannot be read gives 0 or an empty address.
    SysLink link{dir.path().filename().string(), std::strtoul(ReadText(dir.path() / "flags").c_str(), nullptr, 16),
                 TrimEnd(ReadText(dir.path() / "address")), std::filesystem::exists(dir.path() / "tun_flags")};
    links.emplace_back(std::atoi(ReadText(dir.path() / "ifindex").c_str()), link);
  }
  // Directory iteration has no defined order, and ExpectedMac depends on which link comes first.
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SysLink> ordered;
  for (auto& [index, link] : links) ordered.push_back(std::move(link));
  return ordered;
}

bool HasHardwareAddress(const SysLink& link) {
  // An address of only zeros and colons, such as loopback's 00:00:00:00:00:00, counts as none.
  return !link.address.empty() && link.address.find_first_not_of("0:") != std::string::npos;
}

// The MAC the service should report: the first up, non-loopback link with an IP address (as the
// Windows query gives it, upper case), else the fallback's first up link with an address.
std::string ExpectedMac() {
  std::set<std::string> withIP;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // An interface may be listed without an address, so ifa_addr is tested before its family is
    // read. One name can occur several times; the set keeps it once.
    for (auto* e = list; e; e = e->ifa_next)
      if (e->ifa_addr && (e->ifa_addr->sa_family == AF_INET || e->ifa_addr->sa_family == AF_INET6))
        withIP.insert(e->ifa_name);
    ::freeifaddrs(list);
  }
  auto links = SysLinks();
  for (const auto& link : links) {
    if (!(link.flags & IFF_UP) || (link.flags & IFF_LOOPBACK) || !withIP.count(link.name)) continue;
    // The first link that qualifies decides. If it has no hardware address, as with a tun device,
    // later links are not tried here and the fallback below takes over.
    if (!HasHardwareAddress(link)) break;
    std::string upper = link.address;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    return upper;
  }
  // The fallback asks for no IP address and keeps the lower case of sysfs. Loopback needs no test
  // of its own because its address is all zeros.
  for (const auto& link : links)
    if ((link.flags & IFF_UP) && HasHardwareAddress(link)) return link.address;
  return "";
}

std::string ExpectedMachineGuid() {
  std::string id = TrimEnd(ReadText("/etc/machine-id"));
  // Any length other than 32 gives an empty GUID, which also covers a missing file.
  if (id.size() != 32) return "";
  // Groups the digits as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
}

// A datagram socket that plays the service manager's notify end.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding creates the socket file, so this object has to exist before the service starts and
    // sends its first message.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // Waits at most `limit` for one message. A timeout or error returns "<nothing>", which makes a
  // failed comparison readable.
  std::string Receive(std::chrono::seconds limit = 15s) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // A datagram socket delivers one whole message per call, so READY=1 and STOPPING=1 arrive in
    // separate calls.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<nothing>");
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A tap device of this process; the kernel removes it when the descriptor closes.
class TapDevice {
 public:
  TapDevice() {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // Leaves fd_ at -1, which ok() reports, so a test can skip on a machine where tap devices
    // cannot be made.
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The doubled percent sign leaves "qctap%d" in the request, and the kernel replaces %d with a
    // free number.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "qctap%%d");
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // TUNSETIFF writes the chosen name back into the request, for example qctap0.
    name_ = ifr.ifr_name;
  }
  ~TapDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // A new tap device starts out down. This brings it up through an ordinary socket, since
  // interface flags are set by name and not through the tun descriptor.
  bool SetUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name_.c_str());
    // The current flags are read first so that adding IFF_UP keeps the others. If the read fails,
    // the short circuit below skips the write.
    bool done = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    done = done && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return done;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// Builds the exact body text, so key order and spacing matter. `results` is inserted as raw JSON,
// which lets callers pass an object or null; the doubled braces are literal ones for fmt.
std::string Envelope(bool status, std::string_view code, std::string_view description, std::string_view results) {
  return fmt::format(R"({{"status":{},"message":{{"code":"{}","description":"{}"}},"results":{}}})", status, code,
                     description, results);
}

}  // namespace

TEST(DeviceRoutes, AnswerEachOutcomeWithItsEnvelope) {
  FakePowershell fake;
  // Any command a case does not script fails, so a route cannot succeed on an unplanned command.
  fake.Default(FakeReply{.exitCode = 1});
  RunningService service(FakePowershellDir());
  ASSERT_TRUE(service.ok()) << service.process().Log();

  // Named strings that outlive the table, because its replies hold string_views into them.
  const std::string tapListing(cmd::ListTapAdapters), netListing(cmd::ListNetworkAdapters);
  const std::string failedListing = "Cmd execution error : Command " + tapListing + " - Error: exit status 1";
  const std::string failedRemoval = "Cmd execution error : Command " + std::string(cmd::TapRemove) + " - Error: exit status 1";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, FakeReply>> replies;
    std::string route;
    int status;
    std::string body;
    std::string logLine;
  };
  // A check that runs properly but finds no adapter is still a 200 with status true; only the
  // inner success is false. A 500 is for a command that failed, and the log line then carries the
  // command's error while the body keeps a general description.
  const std::vector<Case> cases = {
      {"openvpn listing fails",
       {{tapListing, {.exitCode = 1}}},
       "/network/tap-interface/check",
       500,
       Envelope(false, "30001", "TapInterface check has failed.", R"({"success":false})"),
       "[ERROR] -*- 30001 -*- " + failedListing + "\n"},
      {"no TAP adapter",
       {{tapListing, {.stdoutText = ""}}, {netListing, {.stdoutText = "AAA-1\r\nBBB-2"}}},
       "/network/tap-interface/check",
       200,
       Envelope(true, "30000", "Tap interface check has been successful.", R"({"success":false})"),
       "[INFO] -*- 30000 -*- Tap interface check has been successful.\n"},
      {"the TAP adapter is active",
       {{tapListing, {.stdoutText = "BBB-2"}}, {netListing, {.stdoutText = "AAA-1\r\nBBB-2"}}},
       "/network/tap-interface/check",
       200,
       Envelope(true, "30000", "Tap interface check has been successful.", R"({"success":true})"),
       "[INFO] -*- 30000 -*- Tap interface check has been successful.\n"},
      {"removal fails",
       {{cmd::TapRemove, {.exitCode = 1}}, {cmd::TapInstall, {.exitCode = 0}}},
       "/network/tap-interface/install",
       500,
       Envelope(false, "30003", "TapInterface installation has failed.", R"({"success":false})"),
       "[ERROR] -*- 30003 -*- " + failedRemoval + "\n"},
      {"installation succeeds",
       {{cmd::TapRemove, {.exitCode = 0}}, {cmd::TapInstall, {.exitCode = 0}}},
       "/network/tap-interface/install",
       200,
       Envelope(true, "30002", "TapInterface installation has been successful.", R"({"success":true})"),
       "[INFO] -*- 30002 -*- TapInterface installation has been successful.\n"},
      {"model query fails",
       {{cmd::WindowsVersion, {.stdoutText = "10.0.19045"}}, {cmd::DeviceModel, {.exitCode = 1}}},
       "/device/info",
       500,
       Envelope(false, "50003", "Device info retrieval has failed.", "null"),
       "[ERROR] -*- 50003 -*- Cmd execution error : Command " + std::string(cmd::DeviceModel) +
           " - Error: exit status 1\n"},
  };
  for (const Case& c : cases) {
    // Replies stay in force until they are replaced, so a case scripts just the commands its route
    // depends on.
    for (const auto& [command, reply] : c.replies) fake.On(command, reply);
    // The fake records across all cases, so the removal case compares against this count.
    size_t installsBefore = Count(fake.Commands(), cmd::TapInstall);
    auto r = Get(c.route);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The log is written by another process, so the line is waited for rather than read at once.
    EXPECT_TRUE(service.process().WaitForLog(c.logLine, 2s)) << c.name << "\n" << service.process().Log();
    if (c.name == "removal fails") {
      // The install command is scripted to succeed here, so an unchanged count shows that the
      // failed removal stopped the route.
      EXPECT_EQ(Count(fake.Commands(), cmd::TapInstall), installsBefore) << c.name;
    }
  }
  // Three cases call the check route, and the first fails at the adapter listing, which leaves two
  // network listings.
  EXPECT_EQ(Count(fake.Commands(), netListing), 2u) << "the network listing runs only after a good adapter listing";
}

TEST(DeviceRoutes, DeviceInfoDescribesThisMachineThroughTheStandIns) {
  RunningService service;
  ASSERT_TRUE(service.ok()) << service.process().Log();
  auto r = Get("/device/info");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;

  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  // Machines without this DMI entry, such as some containers, give an empty string, and the
  // service is then expected to answer "Unknown".
  std::string model = TrimEnd(ReadText("/sys/class/dmi/id/product_name"));
  // The keys in byte order of their names.
  qc::helpers::Json results = {{"device_model", model.empty() ? "Unknown" : model},
                               {"mac", ExpectedMac()},
                               {"os_architecture", "amd64"},
                               {"os_name", "Linux"},
                               {"os_type", "Linux"},
                               {"os_version", system.release},
                               {"uuid", ExpectedMachineGuid()}};
  EXPECT_EQ(r->body, Envelope(true, "50002", "Device info retrieval has been successful.",
                              qc::helpers::EncodeJSON(results)));
  // A missing machine id does not fail the request: the answer is still 200 with an empty uuid,
  // and the problem shows only in the log.
  if (ExpectedMachineGuid().empty()) {
    EXPECT_TRUE(service.process().WaitForLog("[ERROR] -*- 62011 -*- ", 2s)) << "a machine without a machine id";
  }
}

TEST(DeviceRoutes, TapCheckThroughTheStandInFollowsARealTapDevice) {
  TapDevice tap;
  if (!tap.ok()) GTEST_SKIP() << "no permission to make a tap device here";
  RunningService service;
  ASSERT_TRUE(service.ok()) << service.process().Log();
  // The machine may have other tun or tap devices, and a single one that is down makes the check
  // negative. The expected answer therefore depends on all of them, not just on this test's
  // device.
  auto allTunTapUp = [] {
    auto links = SysLinks();
    return std::all_of(links.begin(), links.end(), [](const SysLink& l) { return !l.tunTap || (l.flags & IFF_UP); });
  };
  const std::string none = Envelope(true, "30000", "Tap interface check has been successful.", R"({"success":false})");
  const std::string present = Envelope(true, "30000", "Tap interface check has been successful.", R"({"success":true})");

  // The device exists but has not been brought up yet, so at least one adapter is inactive
  // whatever else the machine has.
  auto down = Get("/network/tap-interface/check");
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(down->body, none) << "a tap device that is down is not active";

  ASSERT_TRUE(tap.SetUp()) << tap.name();
  auto up = Get("/network/tap-interface/check");
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(up->body, allTunTapUp() ? present : none) << service.process().Log();
}

TEST(DeviceServiceManager, TapIsReinstalledBeforeReadyAndNotInATerminal) {
  struct Case {
    std::string name;
    FakeReply remove;
    FakeReply install;
    std::vector<std::string> tapCommands;
    bool failureLogged;
  };
  const std::string remove(cmd::TapRemove), install(cmd::TapInstall);
  // Long enough to tell a service that waits for the installation from one that reports ready
  // straight away.
  const auto installTime = 1500ms;
  // A failed removal skips the installation but does not keep the service from becoming ready; it
  // is only logged.
  const std::vector<Case> cases = {
      {"installation takes a while", {}, {.delayMs = static_cast<int>(installTime.count())}, {remove, install}, false},
      {"removal fails", {.exitCode = 1}, {}, {remove}, true},
  };
  for (const Case& c : cases) {
    FakePowershell fake;
    fake.Default(FakeReply{.exitCode = 1});
    fake.On(remove, c.remove);
    fake.On(install, c.install);
    TempDir root;
    // Created before the process starts, so the ready message has somewhere to go.
    NotifySocket notify(root.str() + "/notify");
    ASSERT_TRUE(notify.bound()) << c.name;
    auto env = ServiceTestEnv(root.str(), FakePowershellDir());
    // This variable is how a service learns of its manager's notify socket.
    env["NOTIFY_SOCKET"] = notify.path();
    ServiceProcess p({.env = env});
    // Taken before Start, so the measured time covers the whole installation.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Start()) << c.name;

    // Blocks until the service reports ready. The TAP commands are compared only afterwards, when
    // they must already be complete.
    ASSERT_EQ(notify.Receive(), "READY=1") << c.name << "\n" << p.Log();
    auto readyAfter = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(TapCommands(fake), c.tapCommands) << c.name;
    for (const auto& call : fake.Calls()) {
      if (call.command == remove || call.command == install) {
        EXPECT_EQ(call.cwd, RuntimeDir() + "/lib/win/openvpn/tuntap_win") << c.name;
      }
    }
    if (!c.failureLogged) {
      // With the install reply delayed by 1500 ms, an earlier ready message would mean the service
      // had not waited for it.
      EXPECT_GE(readyAfter, installTime) << c.name << ": READY=1 came before the installation ended";
    }

    std::string log = p.Log();
    size_t managed = log.find("[INFO] -*- ----- -*- Running under service manager.\n");
    size_t failed = log.find("[INFO] -*- ----- -*- Fail install tap interface\n");
    EXPECT_NE(managed, std::string::npos) << log;
    if (c.failureLogged) {
      EXPECT_GT(failed, managed) << log;
      EXPECT_NE(log.find("[ERROR] -*- 31001 -*- Cmd execution error : Command " + remove), std::string::npos) << log;
    } else {
      EXPECT_EQ(failed, std::string::npos) << log;
    }
    // A requested stop is announced with STOPPING=1 before the process exits with status 0.
    p.Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(), "STOPPING=1") << c.name;
    EXPECT_EQ(p.WaitExit(), 0) << c.name;
  }

  // A new fake, so its record holds nothing from the managed runs above.
  FakePowershell fake;
  fake.Default(FakeReply{.exitCode = 1});
  RunningService terminal(FakePowershellDir());
  ASSERT_TRUE(terminal.ok()) << terminal.process().Log();
  // Confirms the mode first, so the empty command list below says something about a terminal
  // start.
  EXPECT_NE(terminal.process().Log().find("Running in terminal."), std::string::npos);
  EXPECT_TRUE(TapCommands(fake).empty()) << "no TAP re-installation in a terminal";
}
