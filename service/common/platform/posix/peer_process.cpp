// The peer of a loopback connection on Linux: the socket diagnostics (sock_diag.h) find the peer's
// socket by the exact four-tuple (its inode and owner), then /proc finds the process holding
// that inode. Scanning /proc is the expensive part: FindPeerAccount needs none of it, FindPeerHolders
// reads only the owner's processes, and FindPeerProcess looks at the owner's processes first and
// stops at the first holder.
#include "common/platform/peer_process.h"

#include "common/base/text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/platform/os_error.h"
#include "common/platform/posix/proc_entries.h"
#include "common/platform/posix/sock_diag.h"

namespace qc::platform {

using posix::NumberOf;
using posix::ReadLink;
namespace {

constexpr std::string_view kLocalEnd = "find peer of ";

struct Address {
  int family = AF_INET;
  std::array<uint32_t, 4> words{};  // network byte order, as inet_diag_sockid holds it
};

std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.words.data()) != 1) return std::nullopt;
    return a;
  }
  a.family = AF_INET6;
  if (::inet_pton(AF_INET6, s.c_str(), a.words.data()) != 1) return std::nullopt;
  return a;
}

// A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; their own sockets are IPv4 ones.
bool IsV4Mapped(const Address& a) {
  return a.family == AF_INET6 && a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xffff);
}

Address Unmapped(const Address& a) {
  Address v4;
  v4.words[0] = a.words[3];
  return v4;
}

struct PeerSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// /proc, opened once per looking-up thread: the paths below are looked up from it.
int ProcFolder() {
  struct Folder {
    int fd = -1;
    ~Folder() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Folder proc;
  if (proc.fd < 0) proc.fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return proc.fd;
}

// Asks the kernel for the one socket whose own end is `peer` and whose other end is `ours`.
Result<PeerSocket> QuerySocket(const Address& peer, uint16_t peer_port, const Address& ours, uint16_t our_port) {
  auto found = posix::LookUpTcpSocket(peer.family, {peer.words, peer_port}, {ours.words, our_port});
  if (!found) return Fail(found.error());
  // Without an established socket the kernel's lookup falls back to a listener on that port:
  // not the peer.
  if (!*found || (*found)->state == TCP_LISTEN || (*found)->other.port != our_port ||
      (*found)->other.address != ours.words) {
    return Fail("no such connection");
  }
  if ((*found)->inode == 0) return Fail("connection closed by its process");
  return PeerSocket{(*found)->uid, (*found)->inode};
}

// Whether the link at `path` in folder `dir` reads `link`.
bool LinkIs(int dir, const char* path, std::string_view link) {
  std::array<char, 64> target;  // longer targets are not sockets
  const ssize_t n = ::readlinkat(dir, path, target.data(), target.size());
  return n == static_cast<ssize_t>(link.size()) && std::string_view(target.data(), link.size()) == link;
}

// The number of the descriptor in /proc/<pid>/fd that holds `link` ("socket:[<inode>]"), if any,
// the highest numbers first: the low ones hold what a process opened first and keeps (its
// standard streams, its event loop), so a connection just made sits among the high ones more
// often than not.
std::optional<int> FindDescriptor(int proc, int pid, std::string_view link) {
  const int fd_dir = ::openat(proc, fmt::format("{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return std::nullopt;  // ended meanwhile, or a kernel thread
  DIR* entries = ::fdopendir(fd_dir);
  if (!entries) {
    ::close(fd_dir);
    return std::nullopt;
  }
  std::vector<int> descriptors;
  while (dirent* entry = ::readdir(entries)) {
    if (auto fd = NumberOf(entry->d_name)) descriptors.push_back(*fd);
  }
  std::sort(descriptors.begin(), descriptors.end(), std::greater<>());
  std::optional<int> found;
  for (int fd : descriptors) {
    if (LinkIs(fd_dir, fmt::format_int(fd).c_str(), link)) {
      found = fd;
      break;
    }
  }
  ::closedir(entries);
  return found;
}

// Remembered for a moment: a client's connections come from one account, and reading the
// account database costs several system calls per connection.
std::string AccountName(uint32_t uid) {
  using Clock = std::chrono::steady_clock;
  struct Last {
    uint32_t uid = 0;
    std::string name;
    Clock::time_point until;
  };
  thread_local Last last;
  const auto now = Clock::now();
  if (!last.name.empty() && last.uid == uid && now < last.until) return last.name;
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 2048> strings;
  std::string name = ::getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == 0 && found
                         ? std::string(found->pw_name)
                         : std::to_string(uid);
  last = Last{uid, name, now + std::chrono::seconds(5)};
  return name;
}

// The folder /proc/<pid> of the process described last, kept open on each looking-up thread: a
// client's next connection comes from the same process. An open folder stays bound to the
// process it was opened for: once that has ended, what is read through it fails, also when its
// pid has gone to another process.
struct HeldFolder {
  int pid = 0;
  int fd = -1;
  void Open(int proc, int of_pid) {
    Close();
    pid = of_pid;
    fd = ::openat(proc, fmt::format_int(of_pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldFolder() { Close(); }
};

// What an open /proc/<pid> folder shows of its process: nothing once the process has ended.
struct Shown {
  std::string executable;
  uint32_t uid = 0;
};

std::optional<Shown> Show(int folder) {
  // The folder's owner is the process's effective uid, also for a process that made itself
  // undumpable; root once the process has ended, which reading its program next rules out.
  struct stat st{};
  if (::fstat(folder, &st) != 0) return std::nullopt;
  auto executable = ReadLink(folder, "exe");
  if (!executable) return std::nullopt;
  return Shown{std::move(*executable), st.st_uid};
}

// `descriptor` of `pid` was found to hold `link`, the peer's end of `socket`.
Result<PeerProcess> Describe(int proc, int pid, int descriptor, std::string_view link, const PeerSocket& socket) {
  thread_local HeldFolder folder;
  // The process may have ended and its pid gone to another since the descriptor was found. A
  // folder opened before that and still showing its process rules this out; one opened now must
  // show the descriptor too. A held folder whose process ended is replaced, never believed.
  std::optional<Shown> shown;
  if (folder.pid == pid && folder.fd >= 0) shown = Show(folder.fd);
  if (!shown) {
    folder.Open(proc, pid);
    if (folder.fd >= 0) shown = Show(folder.fd);
    if (shown && !LinkIs(folder.fd, fmt::format("fd/{}", descriptor).c_str(), link)) shown.reset();
  }
  if (!shown) return Fail(fmt::format("process {} ended", pid));
  PeerProcess peer;
  peer.pid = static_cast<uint32_t>(pid);
  peer.descriptor = descriptor;
  peer.executable = std::move(shown->executable);
  peer.account = AccountName(shown->uid);
  peer.uid = socket.uid;
  // Root's socket in a root process: a socket handed over from another account is not.
  peer.privileged = shown->uid == 0 && socket.uid == 0;
  peer.own_account = shown->uid == ::geteuid() && socket.uid == ::geteuid();
  return peer;
}

struct Holder {
  int pid;
  int descriptor;
};

// The first of `pids` that holds `link`.
std::optional<Holder> FirstHolder(int proc, const std::vector<int>& pids, std::string_view link) {
  for (int pid : pids) {
    if (pid <= 0) continue;
    if (auto fd = FindDescriptor(proc, pid, link)) return Holder{pid, *fd};
  }
  return std::nullopt;
}

// Reading a process's descriptors is what costs, so the likely holders go first: the processes
// of the socket's owner (/proc/<pid> belongs to the process's effective account), newest first,
// since a client is usually younger than the daemons of the machine; then the rest the same way,
// our own process last (it holds every accepted connection, the peer's end only in tests).
std::vector<int> ScanOrder(int proc, uint32_t owner_uid) {
  const int listing = ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return {};
  DIR* processes = ::fdopendir(listing);
  if (!processes) {
    ::close(listing);
    return {};
  }
  const int self = ::getpid();
  std::vector<int> owners, others;
  while (dirent* entry = ::readdir(processes)) {
    const auto pid = NumberOf(entry->d_name);
    if (!pid) continue;
    struct stat st{};
    const bool owner = *pid != self && ::fstatat(proc, entry->d_name, &st, 0) == 0 && st.st_uid == owner_uid;
    (owner ? owners : others).push_back(*pid);
  }
  ::closedir(processes);
  std::sort(owners.begin(), owners.end(), std::greater<>());
  std::sort(others.begin(), others.end(), [self](int a, int b) { return a != self && (b == self || a > b); });
  owners.insert(owners.end(), others.begin(), others.end());
  return owners;
}

std::string SocketLink(const PeerSocket& socket) { return fmt::format("socket:[{}]", socket.inode); }

Result<PeerProcess> FindHolder(const PeerSocket& socket) {
  const std::string link = SocketLink(socket);
  const int proc = ProcFolder();
  if (proc < 0) return Fail("open /proc: " + ErrorText(errno));
  auto holder = FirstHolder(proc, ScanOrder(proc, socket.uid), link);
  if (!holder) return Fail("no process holds the connection");
  return Describe(proc, holder->pid, holder->descriptor, link, socket);
}

// The socket at the other end of the connection whose ends, seen from our side, are `local` and
// `remote`.
Result<PeerSocket> PeerSocketOf(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto ours = ParseAddress(local.address);
  auto peer = ParseAddress(remote.address);
  if (!ours || !peer || ours->family != peer->family) return Fail("not an IP address pair");
  if (IsV4Mapped(*ours) && IsV4Mapped(*peer)) {
    ours = Unmapped(*ours);
    peer = Unmapped(*peer);
  }
  return QuerySocket(*peer, remote.port, *ours, local.port);
}

// What /proc/<pid>/status of the process whose /proc folder is `folder` says; nothing once it
// has ended.
class ProcessStatus {
 public:
  explicit ProcessStatus(int folder) {
    const int fd = ::openat(folder, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    ::close(fd);
    if (n > 0) text_ = std::string_view(buffer_.data(), static_cast<size_t>(n));
  }
  ProcessStatus(const ProcessStatus&) = delete;  // its text points into its own buffer
  ProcessStatus& operator=(const ProcessStatus&) = delete;

  // Stopped or traced: its state is "T" or "t", or it names a tracer. Also when unknown.
  bool Halted() const {
    const std::string_view state = Field("\nState:"), tracer = Field("\nTracerPid:");
    return state.empty() || state.front() == 'T' || state.front() == 't' || tracer != "0";
  }

 private:
  std::string_view Field(std::string_view name) const {
    const size_t at = text_.find(name);
    if (at == std::string_view::npos) return {};
    std::string_view value = text_.substr(at + name.size());
    return text::TrimLeft(value.substr(0, value.find('\n')), text::kBlanks);
  }

  std::array<char, 4096> buffer_;
  std::string_view text_;
};

// Whether the process whose /proc folder is `folder` belongs to account `uid`: the folder's owner
// is the process's effective uid (an undumpable process hands the files inside to root, not the
// folder itself).
bool IsOfAccount(int folder, uint32_t uid) {
  struct stat st{};
  return ::fstat(folder, &st) == 0 && st.st_uid == uid;
}

// The descriptors of the process whose /proc folder is `folder` that hold `link`, counting what
// was read in `budget`; nullopt when the budget runs out.
std::optional<bool> HoldsSocket(int folder, std::string_view link, size_t& budget) {
  const int fd_dir = ::openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;  // ended meanwhile, or a kernel thread
  DIR* entries = ::fdopendir(fd_dir);
  if (!entries) {
    ::close(fd_dir);
    return false;
  }
  std::optional<bool> holds = false;
  while (dirent* entry = ::readdir(entries)) {
    if (!NumberOf(entry->d_name)) continue;
    if (budget == 0) {
      holds.reset();
      break;
    }
    --budget;
    if (LinkIs(fd_dir, entry->d_name, link)) {
      holds = true;
      break;
    }
  }
  ::closedir(entries);
  return holds;
}

}  // namespace

Result<PeerProcess> FindPeerAccount(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto socket = PeerSocketOf(local, remote);
  if (!socket) {
    return Fail(fmt::format("{}{} <- {}: {}", kLocalEnd, EndpointText(local), EndpointText(remote),
                            socket.error().text));
  }
  PeerProcess peer;
  peer.uid = socket->uid;
  peer.account = AccountName(socket->uid);
  peer.privileged = socket->uid == 0;
  peer.socket = socket->inode;
  return peer;
}

// Only the account's own processes are read: what another account holds, the account handed
// over itself.
Status FindPeerHolders(PeerProcess& peer, size_t max_descriptors) {
  peer.holders.clear();
  const int proc = ProcFolder();
  if (proc < 0) return Fail("open /proc: " + ErrorText(errno));
  const int listing = ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* processes = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!processes) {
    if (listing >= 0) ::close(listing);
    return Fail("list /proc: " + ErrorText(errno));
  }
  const std::string link = SocketLink(PeerSocket{peer.uid, peer.socket});
  size_t budget = max_descriptors;
  bool exhausted = false;
  while (dirent* entry = ::readdir(processes)) {
    const auto pid = NumberOf(entry->d_name);
    if (!pid) continue;
    // The folder is opened once and read through: its process cannot be swapped for another
    // that took its pid.
    const int folder = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    if (IsOfAccount(folder, peer.uid)) {
      const auto holds = HoldsSocket(folder, link, budget);
      if (!holds) exhausted = true;
      else if (*holds) {
        auto executable = ReadLink(folder, "exe");
        peer.holders.push_back(SocketHolder{static_cast<uint32_t>(*pid), executable ? *executable : "",
                                            !executable || ProcessStatus(folder).Halted()});
      }
    }
    ::close(folder);
    if (exhausted) break;
  }
  ::closedir(processes);
  if (exhausted) return Fail(fmt::format("more than {} descriptors to look through", max_descriptors));
  if (peer.holders.empty()) return Fail("no process of the account holds the connection");
  peer.pid = peer.holders.front().pid;
  peer.executable = peer.holders.front().executable;
  return {};
}

bool IsAccountOf(std::string_view account, std::string_view name) { return !name.empty() && account == name; }

Result<PeerProcess> FindPeerProcess(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto failed = [&](const Error& why) {
    return Fail(fmt::format("{}{} <- {}: {}", kLocalEnd, EndpointText(local), EndpointText(remote), why.text));
  };
  auto socket = PeerSocketOf(local, remote);
  if (!socket) return failed(socket.error());
  auto process = FindHolder(*socket);
  if (!process) return failed(process.error());
  return process;
}

bool IsInsideFolder(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || folder.front() != '/' || path.empty() || path.front() != '/') return false;
  const size_t prefix = folder == "/" ? 0 : folder.size();
  if (path.size() <= prefix + 1 || path.substr(0, prefix) != folder.substr(0, prefix) || path[prefix] != '/')
    return false;
  // Every step of the path is a plain name: nothing can climb back out of the folder.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string CanonicalPath(std::string_view native_path) {
  std::error_code ec;
  std::string canonical = std::filesystem::weakly_canonical(std::filesystem::path(native_path), ec).string();
  if (ec || canonical.empty()) canonical = std::string(native_path);
  while (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  return canonical;
}

bool IsSamePath(std::string_view a, std::string_view b) { return a == b; }

}  // namespace qc::platform
