#include "common/platform/posix/systemd_unit.h"

#include <filesystem>

namespace qc::platform {

namespace {

// systemd's quoting: a value with blanks, quotes or backslashes goes in double quotes, escaped.
std::string Quote(const std::string& s) {
  if (s.find_first_of(" \t\"\\") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string SystemdUnitText(const SystemdUnitSettings& settings) {
  const std::string dir = std::filesystem::path(settings.executable).parent_path().string();
  std::string unit = "[Unit]\n"
                     "Description=" + settings.description + "\n"
                     "After=network.target\n"
                     "StartLimitIntervalSec=10\n\n"
                     "[Service]\n"
                     "Type=notify\n"
                     "ExecStart=" + Quote(settings.executable) + "\n"
                     "Restart=always\n"
                     "RestartSec=0\n"
                     "Environment=" + Quote("PATH=" + dir + "/linux:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") + "\n";
  for (const auto& [name, value] : settings.environment) unit += "Environment=" + Quote(name + "=" + value) + "\n";
  unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

}  // namespace qc::platform
