// Process entry of the helper service: one executable that is a service-control tool
// (-service <verb>), a service under the service manager, or a terminal program.
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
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
#include "helper/config/constants/constants.h"
#include "helper/config/endpoint/endpoint.h"
#include "helper/router.h"
#include "helper/helpers/program.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch {

using qc::helpers::logger;

namespace {

bool checkPortInUse(std::string_view port) {
  if (qc::platform::ProbeListen(constants::ListenHost, constants::PortNumber)) return false;
  const std::string heldBy = qc::platform::HeldBy({std::string(constants::ListenHost), constants::PortNumber});
  logger().Error(99004, fmt::format("Port {} is already in use{}\n", port, heldBy));
  return true;
}

// Serves the API until the server ends, this thread being one of its I/O threads. `listening`
// learns whether the port could be taken.
void run(std::promise<qc::Status>& listening) {
  logger().Info(fmt::format("OS:{}", qc::platform::BuildOS));
  logger().Info(fmt::format("Arch:{}", qc::platform::BuildArch));

  // Only the system, administrators and the console user's programs of the install folder.
  const std::string install_folder = qc::middleware::AllowedCallerFolder(helpers::Users());
  qc::http::Engine engine;
  router::Setup(engine, install_folder);
  qc::http::Server server(engine, {.address = std::string(constants::ListenHost),
                                   .port = constants::PortNumber,
                                   .identify_peers = true,
                                   .may_call = qc::middleware::MayCallFor(helpers::Users())});
  qc::Status listened = server.Listen();
  listening.set_value(listened);
  if (!listened) return;  // in a terminal the process stays up; a service ends as failed
  server.Serve();
}

class program : public qc::platform::ServiceProgram {
 public:
  const qc::platform::Service* service = nullptr;  // set once the service object exists
  std::promise<qc::Status> listening;

  qc::Status Start() override {
    logger().Info(service->Interactive() ? "Running in terminal." : "Running under service manager.");
    std::thread(run, std::ref(listening)).detach();
    return listening.get_future().get();
  }

  // Handlers still running (an update, a bundle) end with the process.
  void Stop() override {}
};

}  // namespace

int Main(int argc, char** argv) {
  qc::platform::BlockStopSignals();
  qc::helpers::LogFileInit(constants::LogFileName, helpers::Users());
  if (qc::build::IsProduction()) {
    logger().Info("Running on production mode");
    qc::platform::ChangeToExecutableFolder();
  } else {
    logger().Info("Running on development mode");
  }
  logger().Info(fmt::format("Update URL: {}", endpoint::UpdateServer));
  // The first diagnostic summary's processor use covers the time since the start.
  modules::TakeFirstCpuSample();

  auto flag = qc::helpers::ParseServiceFlag(std::vector<std::string>(argv + 1, argv + argc), argv[0],
                                            constants::FlagDescription);
  if (flag.exit_code) {
    std::fputs(flag.message.c_str(), stderr);
    return *flag.exit_code;
  }

  program prg;
  auto service = qc::platform::NewService(prg, {std::string(constants::ServiceName),
                                                std::string(constants::ServiceDisplayName),
                                                std::string(constants::ServiceDescription)});
  if (!service) {
    logger().Error(service.error().text);
    return 1;
  }
  prg.service = service->get();

  if (!flag.service.empty()) {
    if (auto done = (*service)->Control(flag.service); !done) logger().Error(done.error().text);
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

}  // namespace qch

int main(int argc, char** argv) {
  int code = qch::Main(argc, argv);
  qc::helpers::logger().Flush();  // the log file holds entries back for up to a tenth of a second
  std::fflush(nullptr);
  // Background tasks are never joined; they end with the process.
  std::_Exit(code);
}
