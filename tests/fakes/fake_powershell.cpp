// A scripted powershell.exe for component tests. It looks its command up in the scenario file
// named by QUELVAR_FAKE_PS_SCENARIO, appends the call to the journal named by
// QUELVAR_FAKE_PS_JOURNAL (one JSON object per line), then behaves as scripted.
//
// Scenario: {"commands": {"<command text>": [reply, ...]}, "default": reply}
// reply:    {"stdout": "", "stderr": "", "exit": 0, "delay_ms": 0,
//            "grandchild_sleep_s": 0, "grandchild_own_group": false}
// The n-th call of a command gets the n-th reply; the last one repeats. A grandchild, when
// scripted, sleeps holding our standard output and error; in its own process group it outlives
// a kill of ours. Unknown commands without a default end with status 1.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// A caller that never closes our input must not hang us.
constexpr int StdinIdleLimitMs = 2000;

struct Reply {
  std::string out;
  std::string err;
  int exitCode = 1;
  int delayMs = 0;
  int grandchildSleepS = 0;
  bool grandchildOwnGroup = false;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadStdin() {
  std::string text;
  if (::isatty(STDIN_FILENO)) return text;
  char buf[4096];
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, StdinIdleLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

template <class T>
T Field(const json& object, const char* key, T fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const json& v = object[key];
  if constexpr (std::is_same_v<T, std::string>) return v.is_string() ? v.get<std::string>() : fallback;
  else if constexpr (std::is_same_v<T, bool>) return v.is_boolean() ? v.get<bool>() : fallback;
  else return v.is_number_integer() ? v.get<T>() : fallback;
}

Reply ToReply(const json& r) {
  Reply reply;
  reply.out = Field<std::string>(r, "stdout", "");
  reply.err = Field<std::string>(r, "stderr", "");
  reply.exitCode = Field<int>(r, "exit", 0);
  reply.delayMs = Field<int>(r, "delay_ms", 0);
  reply.grandchildSleepS = Field<int>(r, "grandchild_sleep_s", 0);
  reply.grandchildOwnGroup = Field<bool>(r, "grandchild_own_group", false);
  return reply;
}

// Earlier calls of the same command in the journal, to pick the reply of this call.
size_t EarlierCalls(const std::string& journalPath, const std::string& command) {
  size_t count = 0;
  std::istringstream lines(ReadWhole(journalPath));
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line, nullptr, false);
    if (Field<std::string>(entry, "command", "\x01") == command) ++count;
  }
  return count;
}

Reply Choose(const json& scenario, const std::string& command, size_t earlier) {
  if (scenario.is_object() && scenario.contains("commands") && scenario["commands"].is_object() &&
      scenario["commands"].contains(command)) {
    const json& replies = scenario["commands"][command];
    if (replies.is_object()) return ToReply(replies);
    if (replies.is_array() && !replies.empty()) return ToReply(replies[std::min(earlier, replies.size() - 1)]);
  }
  if (scenario.is_object() && scenario.contains("default")) return ToReply(scenario["default"]);
  Reply unknown;
  unknown.err = "fake powershell.exe: no reply scripted for this command\n";
  unknown.exitCode = 1;
  return unknown;
}

pid_t StartGrandchild(const Reply& reply, int journalFd) {
  if (reply.grandchildSleepS <= 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (journalFd >= 0) ::close(journalFd);
    if (reply.grandchildOwnGroup) ::setpgid(0, 0);
    std::this_thread::sleep_for(std::chrono::seconds(reply.grandchildSleepS));
    ::_exit(0);
  }
  return pid > 0 ? pid : 0;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::string command;
  for (int i = 2; i < argc; ++i) command += (i > 2 ? " " : "") + std::string(argv[i]);
  std::string input = ReadStdin();

  json scenario = json::parse(ReadWhole(Env("QUELVAR_FAKE_PS_SCENARIO")), nullptr, false);
  std::string journalPath = Env("QUELVAR_FAKE_PS_JOURNAL");

  // The lock makes "count earlier calls, then append" one step for concurrent calls.
  int journal = journalPath.empty() ? -1 : ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal >= 0) ::flock(journal, LOCK_EX);
  Reply reply = Choose(scenario, command, journal >= 0 ? EarlierCalls(journalPath, command) : 0);
  pid_t grandchild = StartGrandchild(reply, journal);
  if (journal >= 0) {
    json entry = {{"pid", ::getpid()}, {"cwd", CurrentDir()}, {"args", args},
                  {"command", command}, {"stdin", input}, {"grandchild_pid", grandchild}};
    WriteAll(journal, entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    ::flock(journal, LOCK_UN);
    ::close(journal);
  }

  WriteAll(STDOUT_FILENO, reply.out);
  WriteAll(STDERR_FILENO, reply.err);
  if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
  return reply.exitCode;
}
