// The listener of a port on Linux: the kernel's own lookup of an arriving connection (sock_diag)
// names the listening socket, then every process in /proc that holds it is described. Each
// process is read through its /proc folder held open, so a pid that ends and goes to another
// process meanwhile is never mistaken for the holder.
#include "common/platform/listener_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include "common/platform/os_error.h"
#include "common/platform/posix/proc_entries.h"
#include "common/platform/posix/sock_diag.h"

namespace qc::platform {

using posix::NumberOf;
using posix::ReadLink;
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names of a folder that are numbers: pids in /proc, descriptors in /proc/<pid>/fd. Takes
// (and closes) a descriptor of the folder of its own.
std::vector<int> NumberedEntries(int folder) {
  std::vector<int> numbers;
  DIR* entries = ::fdopendir(folder);
  if (!entries) {
    ::close(folder);
    return numbers;
  }
  while (dirent* entry = ::readdir(entries)) {
    if (auto number = NumberOf(entry->d_name)) numbers.push_back(*number);
  }
  ::closedir(entries);
  return numbers;
}

bool HoldsLink(int fd_folder, int fd, std::string_view link) {
  std::array<char, 64> target;  // longer targets are not sockets
  const ssize_t n = ::readlinkat(fd_folder, fmt::format_int(fd).c_str(), target.data(), target.size());
  return n == static_cast<ssize_t>(link.size()) && std::string_view(target.data(), link.size()) == link;
}

bool HoldsSocket(int process_folder, std::string_view link) {
  const Fd fds(::openat(process_folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.get() < 0) return false;  // a kernel thread, or ended meanwhile
  for (int fd : NumberedEntries(::dup(fds.get()))) {
    if (HoldsLink(fds.get(), fd, link)) return true;
  }
  return false;
}

// The real, effective, saved and file-system uids of the process ("Uid:" of its status). The
// owner of /proc/<pid> would not do: it is the effective uid alone, and the files inside go to
// root for any process that made itself undumpable.
std::optional<std::array<uint32_t, 4>> Uids(int process_folder) {
  const int fd = ::openat(process_folder, "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Fd status(fd);
  std::array<char, 8192> text;  // "Uid:" comes within the first lines
  ssize_t n;
  do {
    n = ::read(status.get(), text.data(), text.size() - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::istringstream lines(std::string(text.data(), static_cast<size_t>(n)));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::array<uint32_t, 4> uids{};
    for (uint32_t& uid : uids) {
      if (!(fields >> uid)) return std::nullopt;
    }
    return uids;
  }
  return std::nullopt;
}

std::string AccountName(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 2048> strings;
  if (::getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// The process of `process_folder`, which held the socket owned by `socket_uid`; nothing when it
// has ended since.
std::optional<ListenerProcess> Describe(int pid, int process_folder, uint32_t socket_uid) {
  auto executable = ReadLink(process_folder, "exe");
  auto uids = Uids(process_folder);
  if (!executable || !uids) return std::nullopt;
  ListenerProcess process;
  process.pid = static_cast<uint32_t>(pid);
  process.executable = std::move(*executable);
  process.account = AccountName((*uids)[1]);
  process.system_account = socket_uid == 0 && *uids == std::array<uint32_t, 4>{};
  return process;
}

// Every process that holds socket `inode`: all of /proc is read, since any process may have been
// handed the socket.
Result<std::vector<ListenerProcess>> HoldersOf(uint64_t inode, uint32_t socket_uid) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return Fail("open /proc: " + ErrorText(errno));
  const Fd held_proc(proc);
  const std::string link = fmt::format("socket:[{}]", inode);
  std::vector<ListenerProcess> holders;
  for (int pid : NumberedEntries(::dup(proc))) {
    const int folder = ::openat(proc, fmt::format_int(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;  // ended meanwhile
    const Fd process_folder(folder);
    if (!HoldsSocket(folder, link)) continue;
    if (auto holder = Describe(pid, folder, socket_uid)) holders.push_back(std::move(*holder));
  }
  return holders;
}

}  // namespace

Result<std::vector<ListenerProcess>> FindListeners(const TcpEndpoint& endpoint) {
  auto failed = [&](std::string_view why) {
    return Fail(fmt::format("find listener of {}: {}", EndpointText(endpoint), why));
  };
  const int family = endpoint.address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  posix::DiagEnd own{.port = endpoint.port};
  if (::inet_pton(family, endpoint.address.c_str(), own.address.data()) != 1) return failed("not an IP address");
  // No connection comes from address 0 port 0, so the kernel's lookup can only end at a listener.
  auto found = posix::LookUpTcpSocket(family, own, posix::DiagEnd{});
  if (!found) return failed(found.error().text);
  const auto& socket = *found;
  if (!socket || socket->state != TCP_LISTEN || socket->own.port != endpoint.port) {
    return std::vector<ListenerProcess>{};
  }
  std::vector<ListenerProcess> holders;
  if (socket->inode != 0) {
    auto listed = HoldersOf(socket->inode, socket->uid);
    if (!listed) return failed(listed.error().text);
    holders = std::move(*listed);
  }
  if (holders.empty()) {
    ListenerProcess nobody;
    nobody.account = AccountName(socket->uid);
    holders.push_back(std::move(nobody));
  }
  return holders;
}

}  // namespace qc::platform
