#pragma once
// TCP: each accepted client gets its own connection to the server; when either side ends,
// both are closed, so a dead server shows up at the client as a reset connection.
#include <cstdint>
#include <vector>

#include "relay.h"

namespace qc::peer {

class TcpRelay : public Relay {
 public:
  // Takes ownership of `listener`, a listening TCP socket in the main namespace.
  TcpRelay(int listener, uint16_t inner_port);
  ~TcpRelay() override;
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  void Pump(int timeout_ms) override;

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool closed = false;
  };
  void acceptClient();
  void copy(Pair& pair, bool from_client);

  int listener_;
  sockaddr_in inner_address_;
  std::vector<Pair> pairs_;
};

}  // namespace qc::peer
