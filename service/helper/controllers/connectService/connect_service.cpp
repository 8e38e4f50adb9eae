#include "helper/controllers/connectService/connect_service.h"

#include <string_view>

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "helper/modules/connectService/connect_service.h"

namespace qch::controllers::connectService {

namespace {

using qc::helpers::logger;

struct Outcome {
  std::string_view code;
  std::string_view description;
};

// The operation's error reaches only the log; the answer carries a fixed description.
void Answer(qc::http::Context& c, const qc::Status& done, Outcome failed, Outcome succeeded) {
  if (!done) {
    logger().Error(failed.code, done.error().text);
    return qc::http::ResponseBuilder(c, 400, false, {std::string(failed.code), std::string(failed.description)});
  }
  logger().Info(succeeded.code, succeeded.description);
  qc::http::ResponseBuilder(c, 200, true, {std::string(succeeded.code), std::string(succeeded.description)});
}

}  // namespace

void KillService(qc::http::Context& c) {
  Answer(c, modules::KillService(), {"80001", "Could not background service killed."},
         {"80002", "Background service killed."});
}

void UnloadService(qc::http::Context& c) {
  Answer(c, modules::UnloadService(), {"80003", "Could not background service unloaded."},
         {"80004", "Background service unloaded."});
}

void LoadService(qc::http::Context& c) {
  Answer(c, modules::LoadService(), {"80005", "Could not background service loaded."},
         {"80006", "Background service loaded."});
}

}  // namespace qch::controllers::connectService
