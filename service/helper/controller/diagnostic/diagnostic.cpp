#include "helper/controller/diagnostic/diagnostic.h"

#include <mutex>

#include "common/base/text.h"
#include "common/helpers/binding.h"
#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "helper/helpers/staging.h"
#include "helper/helpers/utils.h"
#include "helper/models/collect_log_request.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch::controller::diagnostic {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

namespace {

const qc::models::Message kInvalid{"60001", "body is not valid"};
constexpr std::string_view kDone = "Folder zipped and contents removed.";

// Two collections into one folder would pack and remove each other's files: one at a time.
std::mutex CollectionInProgress;

void AnswerFailure(qc::http::Context& c, const qc::Error& error) {
  const std::string text = "Error while zipping and cleaning folder: " + error.text;
  logger().Info("90002", text);
  ResponseBuilder(c, 500, false, {"90002", text});
}

}  // namespace

void GetCollectLogs(qc::http::Context& c) {
  models::CollectLogRequest request;
  auto bound = qc::helpers::BindJSON(c.request().body, request, "models.CollectLogRequest",
                                     {{"path", &models::CollectLogRequest::DirPath}});
  if (bound && !helpers::IsDrivePath(request.DirPath))
    bound = qc::Fail(qc::Error("path is not a folder on a drive: " + qc::text::Quote(request.DirPath)));
  if (!bound) {
    logger().Error("60001", bound.error().text);
    return ResponseBuilder(c, 400, false, kInvalid);
  }

  std::lock_guard lock(CollectionInProgress);
  auto staging = helpers::MakeStaging(request.DirPath);
  if (!staging) return AnswerFailure(c, staging.error());
  modules::SaveNetworkInterfaceDetails(*staging);
  modules::SaveRoute(*staging);
  modules::SaveCurrentProcessList(*staging);
  modules::SaveNetworkInterfaces(*staging);
  modules::CopyAppLogFiles(*staging);
  modules::SaveSystemInfo(*staging);
  if (auto packed = helpers::ZipAndCleanFolder(*staging); !packed) return AnswerFailure(c, packed.error());
  logger().Info(std::string(kDone));
  logger().Info("90003", std::string(kDone));
  ResponseBuilder(c, 200, true, {"90003", std::string(kDone)});
}

}  // namespace qch::controller::diagnostic
