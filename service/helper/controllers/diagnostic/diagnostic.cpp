#include "helper/controllers/diagnostic/diagnostic.h"

#include "common/base/text.h"
#include "common/helpers/binding.h"
#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "helper/models/collect_log_request.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch::controllers::diagnostic {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

namespace {

const qc::models::Message kInvalid{"60001", "body is not valid"};
constexpr std::string_view kDone = "Folder zipped and contents removed.";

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
  if (bound && !modules::IsDrivePath(request.DirPath))
    bound = qc::Fail(qc::Error("path is not a folder on a drive: " + qc::text::Quote(request.DirPath)));
  if (!bound) {
    logger().Error("60001", bound.error().text);
    return ResponseBuilder(c, 400, false, kInvalid);
  }
  // Whoever the caller is decides where the bundle may go; an unknown caller gets nothing.
  const auto& peer = c.request().peer;
  if (!peer || !*peer)
    return AnswerFailure(c, qc::Error("the calling process is not known" +
                                      (peer ? ": " + peer->error().text : std::string())));

  if (auto written = modules::CollectBundle(**peer, request.DirPath); !written)
    return AnswerFailure(c, written.error());
  logger().Info(std::string(kDone));
  logger().Info("90003", std::string(kDone));
  ResponseBuilder(c, 200, true, {"90003", std::string(kDone)});
}

}  // namespace qch::controllers::diagnostic
