#pragma once
// The service manager's side of the notify handshake: a datagram socket a service reports its
// states to through NOTIFY_SOCKET.
#include <string>

namespace qc::testing {

class NotifySocket {
 public:
  explicit NotifySocket(std::string path);  // bound at `path`; ok() tells whether that worked
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next state sent ("READY=1"), or "<nothing>" after 10 s.
  std::string Receive();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qc::testing
