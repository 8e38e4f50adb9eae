#pragma once
// Where the two services listen and the routes one calls on the other. Each program serves its
// own port and calls the other's, so both read them from here.
#include <string_view>

#include "common/base/joined_text.h"

namespace qc::services {

consteval unsigned short PortNumberOf(std::string_view digits) {
  unsigned number = 0;
  for (const char digit : digits) number = number * 10 + static_cast<unsigned>(digit - '0');
  return static_cast<unsigned short>(number);
}

// Both listen on the IPv4 loopback only, and are called there: "localhost" may resolve to ::1
// first (Windows does), where any local program could listen in their place.
inline constexpr std::string_view ListenHost = "127.0.0.1";

// The connection service.
inline constexpr std::string_view ConnectPort = "49203";
inline constexpr unsigned short ConnectPortNumber = PortNumberOf(ConnectPort);
// Answers 200 while the service runs.
inline constexpr std::string_view ConnectWelcomeRoute = "/";
// Drops the VPN connection; the helper calls it before restarting the service.
inline constexpr std::string_view ConnectRestartRoute = "/restart";

// The helper service.
inline constexpr std::string_view HelperPort = "49205";
inline constexpr unsigned short HelperPortNumber = PortNumberOf(HelperPort);
// Restarts the connection service; that service calls it when another user logs on.
inline constexpr std::string_view HelperRestartServiceRoute = "/restart-service";

namespace url_parts {
inline constexpr std::string_view Http = "http://";
inline constexpr std::string_view Colon = ":";
}  // namespace url_parts

// The addresses one service calls the other on.
inline constexpr std::string_view ConnectRestartURL =
    text::Joined<url_parts::Http, ListenHost, url_parts::Colon, ConnectPort, ConnectRestartRoute>;
inline constexpr std::string_view ConnectWelcomeURL =
    text::Joined<url_parts::Http, ListenHost, url_parts::Colon, ConnectPort, ConnectWelcomeRoute>;
inline constexpr std::string_view HelperRestartServiceURL =
    text::Joined<url_parts::Http, ListenHost, url_parts::Colon, HelperPort, HelperRestartServiceRoute>;

static_assert(ConnectRestartURL == "http://127.0.0.1:49203/restart");
static_assert(ConnectWelcomeURL == "http://127.0.0.1:49203/");
static_assert(HelperRestartServiceURL == "http://127.0.0.1:49205/restart-service");

}  // namespace qc::services
