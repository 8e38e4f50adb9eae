#pragma once
// Fixed names and addresses of the helper service.
#include <chrono>
#include <string_view>

#include "build_config.h"

namespace qch::constants {

inline constexpr std::string_view ServiceName = "quelvar-helper-service";
inline constexpr std::string_view ServiceDisplayName = "quelvar-helper-service";
inline constexpr std::string_view ServiceDescription = "Quelvar Connect Helper Service";
inline constexpr std::string_view FlagDescription = "Control the helper service.";
// "localhost" resolves to the IPv4 loopback first; that is the address served.
inline constexpr std::string_view ListenHost = "127.0.0.1";
inline constexpr std::string_view Port = "49205";
inline constexpr unsigned short PortNumber = 49205;
inline constexpr std::string_view LogFileName = "helper.log";

// The connection service drops its VPN connection on this route before we restart it.
inline constexpr std::string_view ConnectServiceRestartURL = "http://127.0.0.1:49203/restart";
// A connection service that accepts the request but never answers must not hold the restart (and
// its caller) for ever. Dropping the VPN takes a few seconds at most (the OpenVPN kill has 5 s).
inline constexpr std::chrono::seconds DisconnectConnectTimeout{5};
inline constexpr std::chrono::seconds DisconnectTotalTimeout{30};

// Where the connection service listens; after starting it, the helper waits this long for its
// listener there (the service manager reports it started before it serves), looking this often.
inline constexpr std::string_view ConnectServiceHost = "127.0.0.1";
inline constexpr unsigned short ConnectServicePort = 49203;
inline constexpr std::chrono::seconds ConnectServiceListenWait{20};
inline constexpr std::chrono::milliseconds ConnectServiceListenPoll{100};

// The connection service's welcome route: it answers 200 while that service runs.
inline constexpr std::string_view ConnectServiceWelcomeURL = "http://localhost:49203/";
// The diagnostic route answers within this; the collection itself goes on to its end.
inline constexpr std::chrono::seconds LogCollectTimeout{qc::build::LogCollectTimeoutSeconds};

inline const char* GO_ENV = qc::build::GO_ENV;
inline const char* VERSION = qc::build::VERSION;

}  // namespace qch::constants
