/*
 * Thin wrappers over POSIX calls give tests their environment, links, process facts and loopback
 * sockets. A Socket owns its descriptor and hands it on by move, so one object closes it. Socket
 * failures come back as an invalid Socket, false or an empty string, and link failures as text,
 * while a temporary folder that cannot be made throws.
 */
#include "support/os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qc::testing::os {

namespace fs = std::filesystem;

// The 1 overwrites an existing value. An empty value leaves the variable set but empty.
void SetVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetVariable(const char* name) { ::unsetenv(name); }
void ReloadTimeZone() { ::tzset(); }

fs::path MakeTemporaryFolder() {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / "quelvar-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> MakeFileLink(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error) return "symlink " + link.string() + ": " + error.message();
  return std::nullopt;
}

std::optional<std::string> MakeFolderLink(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
  if (error) return "symlink " + link.string() + ": " + error.message();
  return std::nullopt;
}

// symlink_status does not follow the link, so a link whose target is missing still counts.
bool IsLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

std::string OwnExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

std::string OwnAccount() {
  const passwd* me = ::getpwuid(::geteuid());
  // An account without a passwd entry is named by its number.
  return me ? me->pw_name : std::to_string(::geteuid());
}

bool OwnAccountPrivileged() { return ::geteuid() == 0; }
uint32_t OwnProcessId() { return static_cast<uint32_t>(::getpid()); }
bool UnderWine() { return false; }

const ErrorTexts& Texts() {
  static const ErrorTexts texts{
      .noSuchFile = "no such file or directory",
      .noSuchPath = "no such file or directory",
      .fileExists = "file exists",
      .isAFolder = "is a directory",
      .notAFolder = "not a directory",
      .addressInUse = "address already in use",
  };
  return texts;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Reset();
    handle_ = other.Release();
  }
  return *this;
}

void Socket::Reset() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Marks the object empty, so a later Reset or the destructor does not close a reused descriptor
  // number.
  handle_ = -1;
}

std::intptr_t Socket::Release() {
  std::intptr_t h = handle_;
  handle_ = -1;
  return h;
}

namespace {

platform::TcpEndpoint EndpointOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

platform::TcpEndpoint Socket::Local() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&a), &n);
  return EndpointOf(a);
}

platform::TcpEndpoint Socket::Remote() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&a), &n);
  return EndpointOf(a);
}

Socket ListenOnLoopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port, which Local() reports after the bind.
  const sockaddr_in a = Loopback(0);
  const int fd = static_cast<int>(s.Handle());
  if (s.Valid() && (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0))
    s.Reset();
  return s;
}

Socket ConnectToLoopback(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  if (s.Valid() && ::connect(static_cast<int>(s.Handle()), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    s.Reset();
  return s;
}

Socket Accept(const Socket& listener) {
  // Blocks until a client connects; a failure's -1 gives an invalid Socket. The close-on-exec flag
  // is not inherited from the listener, so it is asked for again.
  return Socket(::accept4(static_cast<int>(listener.Handle()), nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part: if 4 of 10 bytes go, the loop sends the other 6. MSG_NOSIGNAL makes
    // a closed peer an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(static_cast<int>(socket.Handle()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReceiveSome(const Socket& socket, size_t limit) {
  std::string data(limit, '\0');
  const ssize_t n = ::recv(static_cast<int>(socket.Handle()), data.data(), data.size(), 0);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

bool SendDescriptor(int over, int fd) {
  char byte = 0;
  // A stream socket needs at least one byte of ordinary data to carry the descriptor.
  iovec data{&byte, 1};
  // CMSG_SPACE counts the padding after the data, which the buffer needs; cmsg_len below takes
  // CMSG_LEN, which leaves that padding out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return ::sendmsg(over, &message, 0) == 1;
}

}  // namespace qc::testing::os
