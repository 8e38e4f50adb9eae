#pragma once
// What a VPN session needs from the machine, as three narrow seams: OpenVPN (its files, its
// process, its end), the management channel to it, and the network tuning that follows the
// tunnel. The service plugs in the real ones (session/machine_seams.h); tests plug in fakes.
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qcs::modules {

struct ConnectRequest {
  std::string email;
  std::string password;
  std::string ovpn;  // the checked profile
  std::string token;
};

// One launch of OpenVPN and the files it is handed.
class OpenVPNProcess {
 public:
  virtual ~OpenVPNProcess() = default;
  // Writes the session's files and starts OpenVPN; the management password it was given. A
  // failure is logged here, with its own code, before it is returned.
  virtual qc::Result<std::string> Start(const ConnectRequest& request) = 0;
  // OpenVPN's output of its first seconds; the credential file is gone once this returns.
  virtual qc::Result<std::string> FirstOutput() = 0;
  // Ends every OpenVPN process.
  virtual void Kill() = 0;
  // Removes the session's files; `forGood` (a stop): nothing is written after.
  virtual void RemoveFiles(bool forGood) = 0;
};

// A line of the management interface: its text with the line end, or the length of a line too
// long to keep.
struct ManagementLine {
  std::string text;
  size_t skipped = 0;
};

// OpenVPN's management interface, as lines in and commands out.
class ManagementChannel {
 public:
  virtual ~ManagementChannel() = default;
  // Reaches OpenVPN's management port, makes sure it is our OpenVPN and gives it `password`.
  virtual qc::Status Open(const std::string& password) = 0;
  // The next line; an error once the channel ended, broke or was called off.
  virtual qc::Result<ManagementLine> Next() = 0;
  virtual void Write(std::string_view command) = 0;
  // From any thread: whatever Open or Next waits for ends at once, and for good.
  virtual void CallOff() = 0;
};

// The interface metrics and DNS that follow the tunnel.
class TunnelTuning {
 public:
  virtual ~TunnelTuning() = default;
  virtual void TunnelUp() = 0;
  virtual void TunnelDown() = 0;
};

struct SessionSeams {
  std::unique_ptr<OpenVPNProcess> openvpn;
  std::unique_ptr<ManagementChannel> management;
  std::shared_ptr<TunnelTuning> tuning;
};

}  // namespace qcs::modules
