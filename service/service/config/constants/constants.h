#pragma once
// Fixed names and addresses of the connection service.
#include <string_view>

#include "build_config.h"

namespace qcs::constants {

inline constexpr std::string_view ServiceName = "quelvar-connect-service";
inline constexpr std::string_view ServiceDisplayName = "quelvar-connect-service";
inline constexpr std::string_view ServiceDescription = "Quelvar Connect Interactive Service";
inline constexpr std::string_view ListenHost = "127.0.0.1";
inline constexpr std::string_view Port = "49203";
inline constexpr unsigned short PortNumber = 49203;
inline constexpr std::string_view ManagementHost = "localhost";
inline constexpr unsigned short ManagementPort = 7505;
// The only program that may hold the management port (relative to the working folder).
inline constexpr std::string_view OpenVPNProgram = "lib\\win\\openvpn\\openvpn.exe";
inline constexpr std::string_view LogFileName = "service.log";
// The helper service's route that restarts us for a newly logged-on user.
inline constexpr std::string_view HelperRestartServiceURL = "http://localhost:49205/restart-service";

inline const char* GO_ENV = qc::build::GO_ENV;
inline const char* VERSION = qc::build::VERSION;

}  // namespace qcs::constants
