#pragma once
// Fixed names and addresses of the helper service.
#include <chrono>
#include <string_view>

#include "build_config.h"
#include "common/constants/services.h"

namespace qch::constants {

inline constexpr std::string_view ServiceName = "quelvar-helper-service";
inline constexpr std::string_view ServiceDisplayName = "quelvar-helper-service";
inline constexpr std::string_view ServiceDescription = "Quelvar Connect Helper Service";
inline constexpr std::string_view FlagDescription = "Control the helper service.";
inline constexpr std::string_view ListenHost = qc::services::ListenHost;
inline constexpr std::string_view Port = qc::services::HelperPort;
inline constexpr unsigned short PortNumber = qc::services::HelperPortNumber;
inline constexpr std::string_view LogFileName = "helper.log";

// Before a restart the connection service drops its VPN connection (qc::services::ConnectRestartURL).
// One that accepts the request but never answers must not hold the restart (and its caller) for
// ever. Dropping the VPN takes a few seconds at most (the OpenVPN kill has 5 s).
inline constexpr std::chrono::seconds DisconnectConnectTimeout{5};
inline constexpr std::chrono::seconds DisconnectTotalTimeout{30};

// After starting the connection service, the helper waits this long for its listener (the
// service manager reports it started before it serves), looking this often.
inline constexpr std::chrono::seconds ConnectServiceListenWait{20};
inline constexpr std::chrono::milliseconds ConnectServiceListenPoll{100};

// The diagnostic route answers within this; the collection itself goes on to its end.
inline constexpr std::chrono::seconds LogCollectTimeout{qc::build::LogCollectTimeoutSeconds};

inline const char* GO_ENV = qc::build::GO_ENV;
inline const char* VERSION = qc::build::VERSION;

}  // namespace qch::constants
