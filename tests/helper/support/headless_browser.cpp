/*
 * Runs a headless Chromium under a chosen user and group, in a temporary home, and kills it when
 * the object goes. Start takes the path of the installed program or that of a tree PlaceChromiumIn
 * made, prepares everything, forks and changes user in the child. The destructor works from the
 * pid kept by Start and looks for the browser's descendants before it kills anything. Standard
 * output and error share one file in the temporary folder, which Output can read while the browser
 * still runs. Start needs the rights to change owner and user, in practice root.
 */
#include "helper/support/headless_browser.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "connection/support/service_process.h"

namespace qc::testing {

namespace fs = std::filesystem;

std::optional<std::string> InstalledChromium() {
  const std::string program = std::string(kChromiumFolder) + "/chromium";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

// Returns the program's path in the new tree. The folder may exist, but a file already at a target
// fails the call, since neither the link nor the copy replaces it.
Result<std::string> PlaceChromiumIn(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail("create " + folder + ": " + ec.message());
  // The walk names a folder before what is in it, so the parent of each file is there when the
  // file is placed.
  for (auto it = fs::recursive_directory_iterator(kChromiumFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = fs::path(folder) / fs::relative(it->path(), kChromiumFolder);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else {
      fs::create_hard_link(it->path(), target, ec);
      // The copy overwrites ec, so a failed link counts only if the copy fails too.
      if (ec) fs::copy_file(it->path(), target, ec);  // another file system
    }
    if (ec) return Fail("place " + target.string() + ": " + ec.message());
  }
  // A walk that breaks off, or cannot begin, just ends the loop; only this check tells it from a
  // finished one.
  if (ec) return Fail(std::string("walk ") + kChromiumFolder + ": " + ec.message());
  return folder + "/chromium";
}

// Success means that the child was forked. A program that cannot be run shows only in the child's
// exit status, 127.
Result<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::Start(const std::string& program, uid_t uid, gid_t gid,
                                                               const std::string& url) {
  std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser());
  const fs::path home = browser->home_.path() / "home";
  std::error_code ec;
  // The browser's user must be able to pass through this folder to reach the home below it.
  fs::permissions(browser->home_.path(), fs::perms(0755), ec);
  fs::create_directories(home, ec);
  if (ec || ::chown(home.c_str(), uid, gid) != 0) return Fail("prepare the browser's home " + home.string());

  // Everything the child needs is made before the fork: the parent has threads.
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (home / "profile").string(),
                                   "--host-resolver-rules=MAP *.test 127.0.0.1",
                                   url};
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string()};
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of args and env, which must therefore stay unchanged
  // until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = (browser->home_.path() / "output").string();
  // Opened by the parent, so the browser's user needs no right to the file. O_CLOEXEC closes this
  // descriptor at the exec, while the copies dup2 makes stay open.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Fail("open " + output);
  const std::string folder = home.string();

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out);
    return Fail("fork");
  }
  if (child == 0) {
    ::setpgid(0, 0);  // its own group, so that every process it starts ends with it
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Groups go before the user: once root is given up, they can no longer be changed. Setting
    // real, effective and saved ids leaves no way back. Exit status 126 marks a failure here.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::chdir(folder.c_str()) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::setpgid(child, child);  // also from here, whichever runs first
  browser->pid_ = child;
  return browser;
}

namespace {

// The processes below `root`, from the parent each names in /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The command name in parentheses may itself hold spaces and parentheses, so fields are
    // counted from the last one. For "12 (a) b) S 7" the rest is " S 7", which gives parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
    parents.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), parent);
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, hence the index. From root 10 with pairs (11, 10) and (12,
  // 11), round one adds 11 and round two adds 12.
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents)
      if (parent == found[i]) found.push_back(pid);
  }
  found.erase(found.begin());
  return found;
}

}  // namespace

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ <= 0) return;
  // Taken before the kill: once a parent is dead its children get another one and the chain is
  // lost. Processes that left the browser's group are reached only through this list.
  const std::vector<pid_t> below = Descendants(pid_);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  for (pid_t pid : below) ::kill(pid, SIGKILL);
  // Reaps the browser itself, then waits at most 100 times 20 ms, about 2 s, for its group to
  // empty.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Its other processes are not our children: give them a moment to go before the home goes.
  for (int i = 0; i < 100 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string HeadlessBrowser::Output() const { return ReadFile((home_.path() / "output").string()); }

}  // namespace qc::testing
