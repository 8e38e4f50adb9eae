// Packaging step: writes the two services' systemd units as "-service install" would write them
// for executables installed in the given folder, with the given environment.
//   systemd-units <install folder> <output folder> [NAME=VALUE...]
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "common/platform/posix/systemd_unit.h"
#include "helper/config/constants/constants.h"
#include "service/config/constants/constants.h"

namespace {

bool WriteUnit(const std::string& out_dir, std::string_view name, std::string_view description,
               const std::string& install_dir, const qc::platform::SystemdUnitSettings& common) {
  qc::platform::SystemdUnitSettings settings = common;
  settings.description = description;
  settings.executable = install_dir + "/" + std::string(name);
  const std::string path = out_dir + "/" + std::string(name) + ".service";
  std::ofstream unit(path);
  unit << qc::platform::SystemdUnitText(settings);
  unit.close();
  if (!unit) std::fprintf(stderr, "systemd-units: cannot write %s\n", path.c_str());
  return static_cast<bool>(unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: %s <absolute install folder> <output folder> [NAME=VALUE...]\n", argv[0]);
    return 2;
  }
  qc::platform::SystemdUnitSettings common;
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "systemd-units: not NAME=VALUE: %s\n", argv[i]);
      return 2;
    }
    common.environment.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  const bool written =
      WriteUnit(argv[2], qcs::constants::ServiceName, qcs::constants::ServiceDescription, argv[1], common) &&
      WriteUnit(argv[2], qch::constants::ServiceName, qch::constants::ServiceDescription, argv[1], common);
  return written ? 0 : 1;
}
