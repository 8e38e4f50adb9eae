#pragma once
// A real OpenVPN server on 127.0.0.1:<port> for end-to-end tests, driven through
// tests/peer/vpn-peer.sh. The server lives in a private network namespace behind a small bridge
// and runs under the name vpnpeer-server, so a kill of every "openvpn*" process spares it.
//
//   if (auto ok = VpnPeer::Available(); !ok) GTEST_SKIP() << ok.error().text;
//   VpnPeer peer;
//   ASSERT_TRUE(peer.Make(dir)) ...;
//   ASSERT_TRUE(peer.StartServer({.tcp = true, .port = 11950})) ...;
//   auto profile = peer.ClientProfile();   // "remote 127.0.0.1 11950", inline certificates
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::testing {

struct VpnPeerOptions {
  bool tcp = false;       // proto tcp4 instead of udp4
  bool bad_cert = false;  // server certificate from another CA: the client logs a "VERIFY ERROR"
                          // naming "unable to get local issuer certificate"
  bool crit_ext = false;  // server certificate with an unknown critical extension: "VERIFY ERROR"
                          // naming "unhandled critical extension" (that line has no "certificate")
  int port = 11940;       // loopback port of the peer as clients see it
};

class VpnPeer {
 public:
  // The server's tunnel addresses: a connected client is given one of TunnelNet() + ".10" .. ".100".
  static std::string TunnelNet() { return "10.198.7"; }

  // Success when this machine can run the peer; otherwise the reason, fit for GTEST_SKIP.
  static Status Available();
  // The machine's openvpn program (what clients in tests run), or empty when there is none.
  static std::string OpenvpnProgram();

  VpnPeer() = default;
  ~VpnPeer();  // Stop()
  VpnPeer(const VpnPeer&) = delete;
  VpnPeer& operator=(const VpnPeer&) = delete;

  // Throwaway PKI, credential files and the server's program copy in `dir`.
  Status Make(const std::filesystem::path& dir);
  // Starts bridge and server; returns once the server has finished its start-up. The bridge and
  // server also end by themselves shortly after this test process is gone.
  Status StartServer(const VpnPeerOptions& options = {});
  // Ends the server only (SIGTERM or SIGKILL); the bridge and its port stay.
  Status KillServer(int signal = SIGTERM);
  // Starts the server again behind the same bridge, with the same settings.
  Status Revive();
  // Stops server and bridge by their recorded pids. Harmless when nothing runs.
  Status Stop();

  // Text of the client profile that matches the server last started.
  Result<std::string> ClientProfile() const;
  const std::string& GoodUser() const { return user_; }
  const std::string& GoodPassword() const { return good_password_; }
  const std::string& BadPassword() const { return bad_password_; }
  // Files of two lines (user, password) for openvpn's --auth-user-pass.
  std::filesystem::path GoodCredentialFile() const { return dir_ / "good.cred"; }
  std::filesystem::path BadCredentialFile() const { return dir_ / "bad.cred"; }
  // The server's log, for messages when a test fails.
  std::string ServerLog() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<std::string> run(const std::string& verb, std::vector<std::string> arguments, int timeout_seconds) const;

  std::filesystem::path dir_;
  std::string user_;
  std::string good_password_;
  std::string bad_password_;
  bool started_ = false;
};

}  // namespace qc::testing
