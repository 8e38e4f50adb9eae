#pragma once
// The text of a service's systemd unit. The "-service install" verb writes it, and the Debian
// package ships units made by the same function, so the two cannot drift apart.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::platform {

// The variables "-service install" carries from its own environment into the unit, when set.
inline constexpr std::string_view SystemdUnitCarriedVariables[] = {"QUELVAR_DRIVE_ROOT", "ProgramData"};

struct SystemdUnitSettings {
  std::string description;
  std::string executable;  // absolute path
  std::vector<std::pair<std::string, std::string>> environment;  // beyond PATH, in this order
};

// A Type=notify unit that restarts at once on any failure, with the Linux stand-ins for the
// Windows tools (the "linux" folder beside the executable) first on the search path.
std::string SystemdUnitText(const SystemdUnitSettings& settings);

}  // namespace qc::platform
