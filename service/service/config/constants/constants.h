#pragma once
// Fixed names and addresses of the connection service.
#include <string_view>

#include "build_config.h"
#include "common/constants/services.h"

namespace qcs::constants {

inline constexpr std::string_view ServiceName = "quelvar-connect-service";
inline constexpr std::string_view ServiceDisplayName = "quelvar-connect-service";
inline constexpr std::string_view ServiceDescription = "Quelvar Connect Interactive Service";
inline constexpr std::string_view ListenHost = qc::services::ListenHost;
inline constexpr std::string_view Port = qc::services::ConnectPort;
inline constexpr unsigned short PortNumber = qc::services::ConnectPortNumber;
inline constexpr std::string_view ManagementHost = "localhost";
inline constexpr unsigned short ManagementPort = 7505;
// The only program that may hold the management port (relative to the working folder).
inline constexpr std::string_view OpenVPNProgram = "lib\\win\\openvpn\\openvpn.exe";
inline constexpr std::string_view LogFileName = "service.log";

inline const char* GO_ENV = qc::build::GO_ENV;
inline const char* VERSION = qc::build::VERSION;

}  // namespace qcs::constants
