#pragma once
// Who is calling: the local process at the other end of a TCP connection we accepted. Both
// services serve a loopback API with the highest rights; knowing the calling program lets them
// serve only the product's own programs and the machine's administrators.
//
// What this can tell is bounded by the system: a program of the same account as an allowed one
// can still act through it (inject into it, borrow its socket). It keeps out other programs of
// the machine and web pages, not the allowed program's own account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace qc::platform {

// One end of a TCP connection: a numeric IPv4 or IPv6 address ("127.0.0.1", "::1") and a port.
struct TcpEndpoint {
  std::string address;
  uint16_t port = 0;
};

// "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const TcpEndpoint& endpoint);

// A process that holds the peer's socket.
struct SocketHolder {
  uint32_t pid = 0;
  std::string executable;  // full native path of its program
  // Stopped or traced: it cannot speak for itself then, another program may speak through it.
  bool halted = false;
};

struct PeerProcess {
  uint32_t pid = 0;
  std::string executable;   // full native path of its program, as the system reports it
  std::string account;      // "DOMAIN\name" on Windows; the user name (else the uid) on POSIX
  uint32_t uid = 0;         // POSIX: the account that owns the peer's socket; 0 on Windows
  bool privileged = false;  // the system account or an administrator (POSIX: root)
  // The peer runs as this process's own account (Windows: its token's user is ours; POSIX: the
  // process and its socket are of our effective uid). Set by FindPeerProcess.
  bool own_account = false;
  int descriptor = -1;      // where it holds the connection (POSIX); -1 when not known
  uint64_t socket = 0;      // the peer's socket as the system names it (POSIX: its inode); 0: unknown
  std::vector<SocketHolder> holders;  // every holder of the socket in the account (FindPeerHolders)
};

// The process holding the other end of the connection whose ends, seen from our side, are
// `local` and `remote`. Fails with "find peer of <local> <- <remote>: <why>" when no process of
// this machine holds it (it was closed already, or it comes from elsewhere).
Result<PeerProcess> FindPeerProcess(const TcpEndpoint& local, const TcpEndpoint& remote);

// Who owns the socket at the other end, cheaply enough for a thread that serves connections
// (POSIX: one socket-table query of the kernel; Windows: the TCP table and the owning process's
// token). Only the account fields are set, and `socket`; on Windows also the owning process's
// pid and program. Fails like FindPeerProcess.
Result<PeerProcess> FindPeerAccount(const TcpEndpoint& local, const TcpEndpoint& remote);

// Fills `peer.holders` (a result of FindPeerAccount) with every process of the peer's account
// that holds its socket (Windows: the process that owns it), reading at most `max_descriptors`
// descriptors in all. Fails when there would be more to read, and when no process holds it:
// a socket handed on through a local socket and parked there is held by none.
Status FindPeerHolders(PeerProcess& peer, size_t max_descriptors);

// Whether `account` (as PeerProcess::account gives it) is the user `name`, the way the services
// name the logged-on user (their profile folder's name): on Windows the name after the domain,
// letter case aside.
bool IsAccountOf(std::string_view account, std::string_view name);

// Whether the absolute native `path` lies inside `folder`: the folder, a separator, then at
// least one name, and no empty, "." or ".." step anywhere, so neither "<folder>2\x" nor
// "<folder>\..\x" passes. Letter case counts on POSIX, not on Windows. Both are compared as
// given: canonicalize the folder once with CanonicalPath; the system's process paths already are.
bool IsInsideFolder(std::string_view path, std::string_view folder);

// The native path (of a folder or a file) with links resolved as far as it exists and without a
// separator at its end; as given when nothing of it can be resolved.
std::string CanonicalPath(std::string_view native_path);

// Whether two canonical native paths name the same file: letter case counts on POSIX, not on
// Windows.
bool IsSamePath(std::string_view a, std::string_view b);

}  // namespace qc::platform
