// Process entry of the connection service: one executable that is a service-control tool
// (-service <verb>), a service under the service manager, or a terminal program.
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "build_config.h"
#include "common/helpers/flags.h"
#include "common/helpers/log.h"
#include "common/helpers/log_file.h"
#include "common/http/server.h"
#include "common/middleware/caller_check.h"
#include "common/platform/build_target.h"
#include "common/platform/executable.h"
#include "common/platform/listener_process.h"
#include "common/platform/net.h"
#include "common/platform/service_manager.h"
#include "service/config/constants/constants.h"
#include "service/router.h"
#include "service/helpers/program.h"
#include "service/modules/general/general.h"
#include "service/modules/network/network.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/openvpn/openvpn.h"
#include "service/modules/openvpn/openvpn_kill.h"
#include "service/modules/openvpn/session_files.h"
#include "service/modules/session/machine_seams.h"
#include "service/modules/session/session_registry.h"
#include "service/modules/socket/socket.h"
#include "service/modules/state/state.h"
#include "service/modules/systemUserState/system_user_state.h"

namespace qcs {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

// How long a stop waits for a metric shift under way, so that the record matches what it did.
constexpr std::chrono::seconds kStopShiftWait{20};

bool checkPortInUse(std::string_view port) {
  auto probe = qc::platform::ProbeListen(constants::ListenHost, static_cast<uint16_t>(std::stoi(std::string(port))));
  if (probe) return false;
  logger().Warning(Sprint("Check port in use", probe.error()));
  const std::string heldBy = qc::platform::HeldBy({std::string(constants::ListenHost), constants::PortNumber});
  logger().Error(99004, fmt::format("Port {} is already in use{}\n", port, heldBy));
  return true;
}

// Serves the API until the server ends, this thread being one of its I/O threads; the
// background tasks of the service start here. `listening` learns whether the port could be taken.
void run(modules::SessionRegistry& sessions, std::promise<qc::Status>& listening) {
  // What an earlier run left: session files, and metrics raised for a tunnel that is gone.
  modules::RemoveSessionFiles();
  modules::RestoreMetricsLeftRaised();
  std::thread(modules::KillOpenVPNProcess).detach();  // not waited for

  // Only the system, administrators and the console user's programs of the install folder.
  const std::string install_folder = qc::middleware::AllowedCallerFolder(helpers::Users());
  qc::http::Engine engine;
  router::Setup(engine, sessions, install_folder);
  logger().Info("-----", fmt::format("Server is starting at {}:{}", constants::ListenHost, constants::Port));
  logger().Info("-----", Sprint(fmt::format("OS:{}", qc::platform::BuildOS),
                                 fmt::format("   Arch:{}", qc::platform::BuildArch)));
  qc::http::Server server(engine, {.address = std::string(constants::ListenHost),
                                   .port = constants::PortNumber,
                                   .identify_peers = true,
                                   .may_call = qc::middleware::MayCallFor(helpers::Users())});
  // The state repeat runs on the server's loop rather than on a thread of its own.
  server.Every(modules::StateRepeatInterval, modules::StateHandler);
  std::thread(modules::InstallAndStartHelperService).detach();  // once, not waited for
  qc::Status listened = server.Listen();
  listening.set_value(listened);
  if (!listened) {  // in a terminal the process stays up; a service ends as failed
    for (;;) {
      modules::StateHandler();
      std::this_thread::sleep_for(modules::StateRepeatInterval);
    }
  }
  server.Serve();
}

class program : public qc::platform::ServiceProgram {
 public:
  const qc::platform::Service* service = nullptr;  // set once the service object exists
  modules::SessionRegistry sessions{modules::MachineSeams};
  std::promise<qc::Status> listening;

  qc::Status Start() override {
    if (service->Interactive()) {
      logger().Info("-----", "service running in terminal.");
      logger().Info("-----", "Running in terminal.");
    } else {
      logger().Info("-----", "Running under service manager.");
      // A fresh TAP adapter on every service start; the service reports running only afterwards.
      if (!modules::InstallTapInterface()) logger().Info("-----", "Fail install tap interface");
    }
    std::thread(run, std::ref(sessions), std::ref(listening)).detach();
    return listening.get_future().get();
  }

  void Stop() override {
    logger().Warning("-----", "I'm Stopping!");
    // A stop changes neither the state nor the metrics: the session ends leaving them (its
    // files go, its OpenVPN is killed), and the record of raised metrics stays for the next
    // start, which lowers them once.
    sessions.Stop();
    if (!modules::FreezeNetworkTuningForStop(kStopShiftWait))
      logger().Warning("-----", "An interface metric shift is still running; the next start lowers what it raised");
  }
};

}  // namespace

int Main(int argc, char** argv) {
  qc::platform::BlockStopSignals();
  qc::helpers::LogFileInit(constants::LogFileName, helpers::Users());
  if (qc::build::IsProduction()) {
    logger().Warning("-----", "Running on production mode");
    qc::platform::ChangeToExecutableFolder();
  } else {
    logger().Warning("-----", "Running on development mode");
  }

  auto flag = qc::helpers::ParseServiceFlag(std::vector<std::string>(argv + 1, argv + argc), argv[0]);
  if (flag.exit_code) {
    std::fputs(flag.message.c_str(), stderr);
    return *flag.exit_code;
  }

  program prg;
  auto service = qc::platform::NewService(prg, {std::string(constants::ServiceName),
                                                std::string(constants::ServiceDisplayName),
                                                std::string(constants::ServiceDescription)});
  if (!service) {
    logger().Error(99001, Sprint("new service error", service.error()));
    return 1;
  }
  prg.service = service->get();
  // The user watch runs in every role; during a control verb it simply ends with the process.
  std::thread(modules::ChangeUserRestartService).detach();

  if (!flag.service.empty()) {
    if (auto done = (*service)->Control(flag.service); !done)
      logger().Error(99003, Sprint("service control error", done.error()));
    return 0;
  }

  if (checkPortInUse(constants::Port)) return 1;

  // A run that failed (a service that could not serve) ends unclean, so that the service
  // manager's recovery restarts it.
  if (auto ran = (*service)->Run(); !ran) {
    logger().Error(ran.error().text);
    return 1;
  }
  return 0;
}

}  // namespace qcs

int main(int argc, char** argv) {
  int code = qcs::Main(argc, argv);
  qc::helpers::logger().Flush();  // the log file holds entries back for up to a tenth of a second
  std::fflush(nullptr);
  // Background tasks are never joined; they end with the process.
  std::_Exit(code);
}
