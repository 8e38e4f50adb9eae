#pragma once
// UDP: one socket towards the server per client address, so the server sees each client as a
// distinct peer and its answers find their way back.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>

#include "relay.h"

namespace qc::peer {

class UdpRelay : public Relay {
 public:
  // Takes ownership of `outer`, a UDP socket already bound in the main namespace.
  UdpRelay(int outer, uint16_t inner_port);
  ~UdpRelay() override;
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  void Pump(int timeout_ms) override;

 private:
  struct Flow {
    int inner = -1;
    sockaddr_in client{};
    std::chrono::steady_clock::time_point last_used;
  };
  void fromClients();
  void fromServer(uint64_t key);
  void dropIdleFlows();

  int outer_;
  sockaddr_in inner_address_;
  std::map<uint64_t, Flow> flows_;
};

}  // namespace qc::peer
