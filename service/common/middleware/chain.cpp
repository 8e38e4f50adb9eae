/*
 * Registers the shared middlewares on an engine, where the order of the calls is the order in
 * which they see a request.
 */
#include "common/middleware/chain.h"

#include "common/middleware/browser_page_guard.h"
#include "common/middleware/caller_check.h"
#include "common/middleware/cors.h"
#include "common/middleware/local_only.h"
#include "common/middleware/recovery.h"
#include "common/middleware/request_logger.h"
#include "common/middleware/security.h"

namespace qc::middleware {

void UseStandardChain(http::Engine& engine, uint16_t port, std::optional<std::string> caller_folder) {
  // Outermost, so refused requests get a line too; Recovery sits just inside it and turns an
  // exception into an answer before the logger reads the status.
  engine.Use(RequestLogger());
  engine.Use(Recovery());
  // Ahead of the guards, so their 403 answers carry the CORS headers as well.
  engine.Use(CORS());
  engine.Use(Security());
  engine.Use(BrowserPageGuard());
  if (caller_folder) engine.Use(CallerCheck(std::move(*caller_folder)));
  engine.Use(LocalOnly(port));
}

}  // namespace qc::middleware
