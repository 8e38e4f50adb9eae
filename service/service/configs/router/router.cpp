#include "configs/router/router.h"

#include "configs/constants/constants.h"
#include "contollers/device/device.h"
#include "contollers/general/general.h"
#include "contollers/network/network.h"
#include "contollers/socket/socket.h"
#include "contollers/vpn/vpn.h"
#include "middleware/chain.h"

namespace qcs::router {

void Setup(qc::http::Engine& engine) {
  qc::middleware::UseStandardChain(engine, constants::PortNumber);

  auto root = engine.Group("/");
  root.GET("/", controllers::general::Welcome);
  root.GET("/restart", controllers::general::Restart);
  root.Group("/socket").GET("/ws", controllers::socket::Connection);

  auto vpn = engine.Group("/vpn");
  vpn.GET("/state", controllers::vpn::GetState);
  vpn.POST("/connect", controllers::vpn::Connect);
  vpn.GET("/disconnect", controllers::vpn::Disconnect);

  engine.Group("/device").GET("/info", controllers::device::GetDeviceInfo);

  auto tapInterface = engine.Group("/network").Group("/tap-interface");
  tapInterface.GET("/check", controllers::network::Check);
  tapInterface.GET("/install", controllers::network::Install);
}

}  // namespace qcs::router
