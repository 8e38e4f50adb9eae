#include "service/router.h"

#include "common/constants/services.h"
#include "common/middleware/chain.h"
#include "service/config/constants/constants.h"
#include "service/controllers/device/device.h"
#include "service/controllers/general/general.h"
#include "service/controllers/network/network.h"
#include "service/controllers/socket/socket.h"
#include "service/controllers/vpn/vpn.h"

namespace qcs::router {

using qc::http::Runs;

// Routes run on the worker pool unless they are marked inline: only those that answer from memory
// at once, since an inline handler holds up its I/O thread. The WebSocket route only registers
// the client; its messages are read asynchronously.
void Setup(qc::http::Engine& engine, modules::SessionRegistry& sessions, std::optional<std::string> caller_folder) {
  qc::middleware::UseStandardChain(engine, constants::PortNumber, std::move(caller_folder));

  auto root = engine.Group("/");
  root.GET(qc::services::ConnectWelcomeRoute, controllers::general::Welcome, Runs::kInline);
  root.GET(qc::services::ConnectRestartRoute, [&sessions](qc::http::Context& c) { controllers::general::Restart(c, sessions); });
  root.Group("/socket").GET("/ws", controllers::socket::Connection, Runs::kInline);

  auto vpn = engine.Group("/vpn");
  vpn.GET("/state", controllers::vpn::GetState, Runs::kInline);
  vpn.POST("/connect", [&sessions](qc::http::Context& c) { controllers::vpn::Connect(c, sessions); });
  vpn.GET("/disconnect", [&sessions](qc::http::Context& c) { controllers::vpn::Disconnect(c, sessions); });

  engine.Group("/device").GET("/info", controllers::device::GetDeviceInfo);

  auto tapInterface = engine.Group("/network").Group("/tap-interface");
  tapInterface.GET("/check", controllers::network::Check);
  tapInterface.GET("/install", controllers::network::Install);
}

}  // namespace qcs::router
