/*
 * Lays out a throwaway drive root, runs the services' executables inside it and reads back what
 * the service manager left in the units folder. The constructor prepares the environment and the
 * links first, because StartHelper and both verb methods launch executables through those links
 * with env_. Journal lines, unit pids and unit output all come from plain files, so the methods
 * that read them hold no state of their own. The destructor relies on the same pid files to end
 * units that this object never started itself.
 */
#include "helper/support/installed_services.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/http_client.h"
#include "support/test_paths.h"

namespace qc::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResources = "/drives/C/Program Files/Quelvar Connect/resources";

std::string Units(const std::string& root) { return root + "/units"; }

// The state letter stands two characters after the ')' that closes the process name. The name may
// itself hold ')', hence the search from the end: in "17 (a) b) Z 1" the last one leads to 'Z', a
// zombie. Empty text has no ')' and counts as ended.
bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Only a process that still runs one of this build's executables is ours to end.
bool RunsOurProgram(pid_t pid) {
  std::error_code ec;
  // The kernel's link names the real file, so a service started through a symlink in the private
  // root still shows RuntimeDir() as its folder. An unreadable link sets ec and gives false.
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.parent_path() == fs::path(RuntimeDir());
}

}  // namespace

std::string HelperExecutable() { return RuntimeDir() + "/quelvar-helper-service"; }

ServiceProcess::Options SeatedHelperOptions(const std::string& root, const std::map<std::string, std::string>& extra) {
  auto env = ServiceTestEnv(root);
  env["QUELVAR_UTMP_FILE"] = root + "/utmp";
  // Applied last, so a caller's value wins over both the common environment and the utmp path.
  for (const auto& [k, v] : extra) env[k] = v;
  return {.executable = HelperExecutable(), .env = env};
}

bool ConnectServiceAnswers(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked after a try, so even a limit of 0 makes one request.
  do {
    auto r = Request("GET", "127.0.0.1", kConnectPort, "/", {}, {}, std::chrono::seconds(2));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool ProcessGone(pid_t pid) { return !Alive(pid); }

InstalledServices::InstalledServices(std::map<std::string, std::string> extra_env) {
  env_ = ServiceTestEnv(root_.str());
  for (auto& [k, v] : extra_env) env_[k] = v;
  fs::create_directories(ConnectServiceFolder());
  fs::create_directories(HelperServiceFolder());
  fs::create_directories(Units(root()));
  fs::create_symlink(ServiceExecutable(), ConnectServiceFolder() + "/quelvar-connect-service.exe");
  fs::create_symlink(HelperExecutable(), HelperServiceFolder() + "/quelvar-helper-service.exe");
}

InstalledServices::~InstalledServices() {
  std::error_code ec;
  std::vector<pid_t> ended;
  // With ec, a units folder that cannot be opened gives an empty loop instead of an exception out
  // of the destructor.
  for (const auto& entry : fs::directory_iterator(Units(root()), ec)) {
    if (entry.path().extension() != ".pid") continue;
    pid_t pid = static_cast<pid_t>(std::atol(ReadFile(entry.path()).c_str()));
    // Empty or non-numeric text reads as 0, and kill would take 0 or a negative number as a
    // process group, so only positive pids pass.
    if (pid > 0 && Alive(pid) && RunsOurProgram(pid) && ::kill(pid, SIGTERM) == 0) ended.push_back(pid);
  }
  for (pid_t pid : ended) {
    // SIGTERM has already gone to all of them, so they shut down side by side; each gets up to 100
    // waits of 50 ms, 5 s, before SIGKILL. The program is checked again because the pid may belong
    // to another process by then.
    for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Alive(pid) && RunsOurProgram(pid)) ::kill(pid, SIGKILL);
  }
  if (helper_) {
    helper_->Signal(SIGTERM);
    helper_->WaitExit(std::chrono::seconds(5));
  }
}

bool InstalledServices::StartHelper() {
  // Registered as on an installed machine, so that the connection service's supervision finds it
  // and never starts a second one.
  if (!HelperVerb("install")) return false;
  helper_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.executable = HelperExecutable(), .env = env_});
  // When the port never opens, helper_ stays set and the destructor still ends the process.
  return helper_->Start() && helper_->WaitForPort(kHelperPort);
}

std::string InstalledServices::ConnectServiceFolder() const { return root() + kResources + "/service"; }
std::string InstalledServices::HelperServiceFolder() const { return root() + kResources + "/services"; }

namespace {

bool RunVerb(const std::string& folder, const std::string& exe, const std::string& verb,
             const std::map<std::string, std::string>& env) {
  ServiceProcess tool({.executable = folder + "/" + exe, .args = {"-service", verb}, .env = env, .working_dir = folder});
  return tool.Start() && tool.WaitExit(std::chrono::seconds(30)) == 0;
}

}  // namespace

bool InstalledServices::ConnectVerb(const std::string& verb) {
  return RunVerb(ConnectServiceFolder(), "quelvar-connect-service.exe", verb, env_);
}

bool InstalledServices::HelperVerb(const std::string& verb) {
  return RunVerb(HelperServiceFolder(), "quelvar-helper-service.exe", verb, env_);
}

std::vector<std::string> InstalledServices::Journal() const {
  std::vector<std::string> lines;
  std::string text = ReadFile(Units(root()) + "/journal");
  size_t start = 0;
  // Only lines closed by '\n' are returned: "a\nb" gives just "a", so a line still being written
  // is left out.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::optional<pid_t> InstalledServices::UnitPid(const std::string& name) const {
  std::string text = ReadFile(Units(root()) + "/" + name + ".pid");
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  // A pid file can outlast its process, so the number counts only while it names a living process
  // of this build.
  if (pid <= 0 || !Alive(pid) || !RunsOurProgram(pid)) return std::nullopt;
  return pid;
}

std::string InstalledServices::UnitOutput(const std::string& name) const {
  return ReadFile(Units(root()) + "/" + name + ".out");
}

}  // namespace qc::testing
