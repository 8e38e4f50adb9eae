// vpnpeer-bridge: binds 127.0.0.1:<listen port> where it starts, moves itself into a private
// network namespace that lives as long as it does, and copies traffic to 127.0.0.1:<inner port>
// there. The OpenVPN test server runs inside that namespace (entered through /proc/<pid>/ns/net),
// so it gets a tun device without touching the machine's own interfaces or routes.
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bridge_options.h"
#include "pid_control.h"
#include "private_netns.h"
#include "tcp_relay.h"
#include "udp_relay.h"

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void onStopSignal(int number) { g_stop_signal = number; }

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;  // no SA_RESTART: poll returns at once
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

qc::Result<int> bindOuter(const qc::peer::BridgeOptions& options) {
  int fd = socket(AF_INET, (options.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return qc::Fail(fmt::format("socket: {}", std::strerror(errno)));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = qc::peer::InnerAddress(options.listen_port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (options.tcp && listen(fd, 16) != 0)) {
    auto error = fmt::format("bind {} 127.0.0.1:{}: {}", options.tcp ? "tcp" : "udp", options.listen_port,
                             std::strerror(errno));
    close(fd);
    return qc::Fail(error);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = qc::peer::ParseBridgeOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "vpnpeer-bridge: {}\n{}\n", options.error().text, qc::peer::kBridgeUsage);
    return 2;
  }
  installStopHandlers();

  auto outer = bindOuter(*options);
  if (!outer) {
    fmt::print(stderr, "vpnpeer-bridge: {}\n", outer.error().text);
    return 3;
  }
  if (auto moved = qc::peer::EnterPrivateNetworkNamespace(); !moved) {
    fmt::print(stderr, "vpnpeer-bridge: {}\n", moved.error().text);
    close(*outer);
    return 4;
  }
  std::unique_ptr<qc::peer::Relay> relay;
  if (options->tcp) {
    relay = std::make_unique<qc::peer::TcpRelay>(*outer, options->inner_port);
  } else {
    relay = std::make_unique<qc::peer::UdpRelay>(*outer, options->inner_port);
  }
  fmt::print("vpnpeer-bridge ready: {} 127.0.0.1:{} -> private namespace 127.0.0.1:{}\n",
             options->tcp ? "tcp" : "udp", options->listen_port, options->inner_port);
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options->max_seconds);
  const char* reason = "time limit reached";
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_stop_signal != 0) {
      reason = "stop signal";
      break;
    }
    if (options->owner != 0 && !qc::peer::IsAlive(options->owner)) {
      reason = "owner gone";
      break;
    }
    relay->Pump(500);
  }
  relay.reset();

  // The server must not outlive its namespace's bridge, whatever ended the bridge.
  if (!options->server_pidfile.empty()) {
    qc::peer::StopIfComm(qc::peer::ReadPidFile(options->server_pidfile), "vpnpeer-server");
  }
  fmt::print("vpnpeer-bridge ends: {}\n", reason);
  return 0;
}
