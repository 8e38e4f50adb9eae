#include "common/middleware/chain.h"

#include "common/middleware/cors.h"
#include "common/middleware/local_only.h"
#include "common/middleware/recovery.h"
#include "common/middleware/request_logger.h"
#include "common/middleware/security.h"

namespace qc::middleware {

void UseStandardChain(http::Engine& engine, uint16_t port) {
  engine.Use(RequestLogger());
  engine.Use(Recovery());
  engine.Use(CORS());
  engine.Use(Security());
  engine.Use(LocalOnly(port));
}

}  // namespace qc::middleware
