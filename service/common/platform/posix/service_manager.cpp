// systemd as the service manager: a Type=notify unit that restarts on failure; "running under
// the service manager" means started with NOTIFY_SOCKET. The unit folder and the systemctl program
// are settings ($QUELVAR_SYSTEMD_UNIT_DIR, $QUELVAR_SYSTEMCTL) so tests can use a temporary
// folder and a recording fake.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "common/platform/executable.h"
#include "common/platform/internal/service_manager_internal.h"
#include "common/platform/posix/run_tool.h"
#include "common/platform/posix/systemd_unit.h"
#include "common/platform/service_manager.h"

namespace qc::platform {

namespace {

// A variable that is set but empty counts as unset, so the fallback covers both cases.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string UnitDir() { return EnvOr("QUELVAR_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }
std::string Systemctl() { return EnvOr("QUELVAR_SYSTEMCTL", "systemctl"); }

// Sends one state line to the service manager's notify socket.
void Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p(path);
  // A path that would fill sun_path completely is refused too, which keeps at least one zero byte
  // after the name.
  if (p.size() >= sizeof addr.sun_path) return;
  std::copy(p.begin(), p.end(), addr.sun_path);
  if (p[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  // The length counts just the bytes of the name. For an abstract socket, trailing zeros would be
  // part of the name and address a different socket: "@abc" counts 4 bytes after the offset, not
  // the whole array.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

// SIGINT and SIGTERM must already be blocked in every thread, as BlockStopSignals arranges;
// otherwise their default action could end the process before sigwait takes them. sigwait returns
// an error number on failure, hence the retry until it gives 0.
int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

class SystemdService : public detail::ServiceBase {
 public:
  SystemdService(ServiceProgram& program, ServiceSettings settings) : ServiceBase(program, std::move(settings)) {}

  bool Interactive() const override {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return !(s && *s);
  }

  Status Run() override {
    bool managed = !Interactive();
    Status started = program_.Start();
    // Under systemd a start that cannot serve ends the process unready, for its restart to
    // follow; in a terminal the process stays up.
    if (managed && !started) return started;
    if (managed) Notify("READY=1");
    WaitForStopSignal();
    if (managed) Notify("STOPPING=1");
    program_.Stop();
    return {};
  }

 private:
  std::filesystem::path UnitPath() const { return std::filesystem::path(UnitDir()) / (settings_.name + ".service"); }
  // The error_code overload does not throw; a failed look at the path counts as "not there".
  bool Exists() const {
    std::error_code ec;
    return std::filesystem::exists(UnitPath(), ec);
  }

  // This member hides the free function of the same name, so the program's name has to be fetched
  // with the platform:: qualifier.
  Status Systemctl(std::initializer_list<std::string> args) const {
    std::vector<std::string> argv{platform::Systemctl()};
    argv.insert(argv.end(), args);
    return RunTool(argv);
  }

  Status Install() override {
    if (Exists()) return Fail(fmt::format("service {} already exists", settings_.name));
    std::error_code ec;
    auto found = ExecutablePath();
    if (!found) return Fail("cannot find the executable: " + found.error().text);
    SystemdUnitSettings unit_settings{.description = settings_.description, .executable = *found, .environment = {}};
    for (std::string_view name : SystemdUnitCarriedVariables)
      if (const char* v = std::getenv(std::string(name).c_str())) unit_settings.environment.emplace_back(name, v);
    std::ofstream unit(UnitPath());
    unit << SystemdUnitText(unit_settings);
    unit.close();
    if (!unit) return Fail("cannot write " + UnitPath().string());
    Status enabled = Systemctl({"daemon-reload"});
    if (enabled) enabled = Systemctl({"enable", settings_.name});
    if (!enabled) {
      std::filesystem::remove(UnitPath(), ec);  // leave nothing half-installed
      Systemctl({"daemon-reload"});
      return enabled;
    }
    return {};
  }

  Status Uninstall() override {
    if (!Exists()) return Fail(fmt::format("service {} is not installed", settings_.name));
    Systemctl({"disable", settings_.name});  // a unit that was never enabled is still removed
    std::error_code ec;
    // remove() also returns false when the file is already gone; only a set ec is a real failure.
    if (!std::filesystem::remove(UnitPath(), ec) && ec) return Fail(ec.message());
    return Systemctl({"daemon-reload"});
  }

  Status Start() override { return Systemctl({"start", settings_.name}); }

  Status Stop() override {
    if (auto sent = Systemctl({"stop", settings_.name}); !sent) return sent;
    // Like the stop control: query every 50 ms until the service reports stopped (bounded).
    for (int i = 0; i < 1200; ++i) {
      // is-active exits with a nonzero status once the unit is no longer active, and RunTool turns
      // that into a failed Status, so failure is the awaited answer. The pauses alone add up to
      // 1200 * 50 ms = 60 s; the calls come on top.
      if (!Systemctl({"is-active", "--quiet", settings_.name})) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("timed out waiting for the service to stop");
  }
};

}  // namespace

// The name becomes the unit's file name, so an empty one is rejected before a service object
// exists.
Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, ServiceSettings settings) {
  if (settings.name.empty()) return Fail("config name is empty");
  return std::unique_ptr<Service>(new SystemdService(program, std::move(settings)));
}

// Call this before starting other threads: a new thread inherits the mask of its creator, and the
// two signals must stay pending for WaitForStopSignal. With SIGPIPE ignored, a write to a closed
// connection returns EPIPE instead of ending the process.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace qc::platform
