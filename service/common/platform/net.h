#pragma once
// TCP as the services need it: a listen probe for the port guard, and a line-oriented client
// connection for OpenVPN's management interface. Error texts follow the "op tcp addr: reason" style.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform {

// Tries to listen on host:port and closes the listener at once.
Status ProbeListen(std::string_view host, uint16_t port);

class TcpConnection {
 public:
  // `timeout` bounds the connect; none: the system's own limit.
  static Result<std::unique_ptr<TcpConnection>> Connect(std::string_view host, uint16_t port,
                                                        std::optional<std::chrono::milliseconds> timeout = {});
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Up to and including the next line feed (or the rest at end of stream); an error at end of stream.
  Result<std::string> ReadLine();
  Status Write(std::string_view data);
  void Close();

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};

}  // namespace qc::platform
