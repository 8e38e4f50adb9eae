#include "middleware/chain.h"

#include "middleware/cors.h"
#include "middleware/local_only.h"
#include "middleware/recovery.h"
#include "middleware/request_logger.h"
#include "middleware/security.h"

namespace qc::middleware {

void UseStandardChain(http::Engine& engine, uint16_t port) {
  engine.Use(RequestLogger());
  engine.Use(Recovery());
  engine.Use(CORS());
  engine.Use(Security());
  engine.Use(LocalOnly(port));
}

}  // namespace qc::middleware
