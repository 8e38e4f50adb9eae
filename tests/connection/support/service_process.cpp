/*
 * Runs the service as a child process with a merged environment, sends its output to files in a
 * scratch folder, and watches it by polling for an open port, a text in its stderr or its exit.
 * Start comes before the waits. WaitForPort and WaitExit share exit_code_: whichever sees the
 * child end stores the code, because the kernel hands it out just once. The free functions prepare
 * the environment and the user folder for a test root.
 */
#include "connection/support/service_process.h"

#include <pwd.h>

#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_paths.h"

extern char** environ;

namespace qc::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string, so a log that does not exist yet looks
  // like an empty one.
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> ServiceTestEnv(const std::string& root, const std::string& first_on_path) {
  const char* path = std::getenv("PATH");
  std::string search = StandinDir() + ":" + (path ? path : "/usr/bin:/bin");
  if (!first_on_path.empty()) search = first_on_path + ":" + search;
  // The verbs' service manager is the development one, with its units under `root`: no test
  // installs anything into the machine's own.
  return {{"PATH", search},
          {"QUELVAR_DRIVE_ROOT", root + "/drives"},
          {"ProgramData", "C:\\ProgramData"},
          {"QUELVAR_SYSTEMD_UNIT_DIR", root + "/units"},
          {"QUELVAR_SYSTEMCTL", RuntimeDir() + "/dev/systemctl"}};
}

// Under sudo the effective user is root, so SUDO_USER is asked first; the account name and then
// the bare user id are the fallbacks. The folder lies under the drive root that ServiceTestEnv
// sets for the same `root`. An error while creating it is not reported.
void MakeConsoleUserProfile(const std::string& root) {
  std::string user;
  if (const char* sudo_user = std::getenv("SUDO_USER"); sudo_user && *sudo_user) user = sudo_user;
  else if (const passwd* account = ::getpwuid(::geteuid())) user = account->pw_name;
  else user = std::to_string(::geteuid());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(root) / "drives/C/Users" / user, ec);
}

ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)), scratch_path_(scratch_.str()) {
  if (options_.executable.empty()) options_.executable = ServiceExecutable();
  if (options_.working_dir.empty()) options_.working_dir = RuntimeDir();
}

ServiceProcess::~ServiceProcess() {
  // Once the child is reaped its pid may belong to another process, so a stored exit code rules
  // out the kill.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
}

bool ServiceProcess::Start() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions: a name in both lists ends up with the value from
  // options_.env.
  for (const auto& name : options_.unset_env) env.erase(name);
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp and argv point into the string vectors, which must be complete before the pointers are
  // taken and stay unchanged until the exec. Both arrays end with a null pointer, as execve
  // requires.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{options_.executable};
  arg_strings.insert(arg_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // fork rather than posix_spawn, for two things posix_spawn cannot do together: the service dies
  // with the test process (a crashed test must not leave it holding the fixed ports for the tests
  // after it), and it inherits none of the test's descriptors (its listening sockets among them).
  // Between fork and exec only async-signal-safe calls: the test process has threads.
  const std::string out_path = scratch_path_ + "/stdout", err_path = scratch_path_ + "/stderr";
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (::chdir(options_.working_dir.c_str()) != 0) ::_exit(127);
    // The service blocks its stop signals itself; give it a clean mask either way.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
    ::execve(options_.executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Set on the child from outside, so the test's own limit stays as it is. If this fails, Start
  // returns false with the child already running, and the destructor ends it.
  if (options_.open_file_limit) {
    const rlimit limit{*options_.open_file_limit, *options_.open_file_limit};
    if (::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) return false;
  }
  // True says that the fork worked, not that the program runs: a failed chdir or exec shows up
  // later as exit code 127.
  return true;
}

bool ServiceProcess::WaitForPort(unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before each connection attempt, so a service that dies while starting ends the wait
    // at once.
    if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Signals are folded into the exit code as a shell does it: exit(3) gives 3, death by
      // SIGKILL (9) gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The test stands at the end of the loop, so the log is read at least once even with a limit of
  // zero.
  do {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void ServiceProcess::Signal(int sig) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  // Later calls get the stored code, since waitpid reports a child just once; without a started
  // child the result is empty.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  // A timeout leaves the child running and still owned, so the caller can signal it and wait
  // again.
  return std::nullopt;
}

// Read anew from disk on each call, so it also shows what a running service has written so far.
std::string ServiceProcess::Log() const { return ReadFile(scratch_path_ + "/stderr"); }
std::string ServiceProcess::Output() const { return ReadFile(scratch_path_ + "/stdout"); }

}  // namespace qc::testing
