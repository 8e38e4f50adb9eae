// The login records the stand-in reads to tell who is at the local seat, from a file of any
// bytes (QUELVAR_UTMP_FILE). Whatever the records hold, each answer is one line naming a user of
// a live local-seat record of the file, or, for the logged-on user, nothing.
#include <fcntl.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entries/entries.h"
#include "harness.h"

namespace {

using qc::fuzz::Require;

std::string RecordsFile() { return (qc::fuzz::ScratchDir() / "utmp").string(); }
std::string OutputFile() { return (qc::fuzz::ScratchDir() / "stdout").string(); }

// What `print` writes on standard output.
std::string Captured(int (*print)()) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(OutputFile().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  print();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  char buffer[512];
  ::lseek(out, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out);
  return text;
}

// The users of whole records of the file, in the fixed-size layout glibc reads.
std::vector<std::string> UsersIn(const std::string& bytes) {
  std::vector<std::string> users;
  for (size_t at = 0; at + sizeof(utmpx) <= bytes.size(); at += sizeof(utmpx)) {
    utmpx record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    users.emplace_back(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
  }
  return users;
}

bool IsOneOf(const std::string& name, const std::vector<std::string>& users) {
  for (const auto& user : users)
    if (user == name) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  ::setenv("QUELVAR_UTMP_FILE", RecordsFile().c_str(), 1);
  ::unsetenv("SUDO_USER");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Records of this very process count as live: fuzzed ones get its pid now and then.
  const pid_t self = ::getpid();
  for (size_t at = 0; at + sizeof(utmpx) <= bytes.size(); at += sizeof(utmpx)) {
    if (bytes[at + offsetof(utmpx, ut_pid)] & 1) std::memcpy(bytes.data() + at + offsetof(utmpx, ut_pid), &self, sizeof self);
  }
  {
    const int fd = ::open(RecordsFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Require(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "writing the records");
    ::close(fd);
  }
  const std::vector<std::string> users = UsersIn(bytes);

  const std::string profile = Captured(qc::standin::PrintConsoleUserProfile);
  const std::string prefix = "C:\\Users\\";
  Require(profile.starts_with(prefix) && profile.ends_with("\n"), "the profile answer is one C:\\Users line");
  const std::string name = profile.substr(prefix.size(), profile.size() - prefix.size() - 1);
  Require(!name.empty(), "the profile names someone");
  Require(name.find_first_of("\r\n\\/") == std::string::npos && name != "." && name != "..",
          "the user's name is one path step");

  const std::string logged = Captured(qc::standin::PrintLoggedOnUser);
  if (!logged.empty()) {
    Require(logged.ends_with("\n") && logged.find('\n') == logged.size() - 1, "the logged-on answer is one line");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string start = std::string(*host ? host : "localhost") + "\\";
    Require(logged.starts_with(start), "the logged-on answer is <host>\\<user>");
    const std::string user = logged.substr(start.size(), logged.size() - start.size() - 1);
    Require(IsOneOf(user, users), "the logged-on user has a record");
    Require(user == name, "both answers name the same seat user");
  }
  return 0;
}
