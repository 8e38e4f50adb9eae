#include "helper/controllers/diagnostic/diagnostic.h"

#include <mutex>

#include "common/base/text.h"
#include "common/helpers/binding.h"
#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "common/platform/acting_as.h"
#include "helper/helpers/bundle_writer.h"
#include "helper/helpers/staging.h"
#include "helper/helpers/utils.h"
#include "helper/models/collect_log_request.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch::controllers::diagnostic {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

namespace {

const qc::models::Message kInvalid{"60001", "body is not valid"};
constexpr std::string_view kDone = "Folder zipped and contents removed.";

// Two collections at once would run the same snapshots twice over: one at a time, and a second
// caller is answered at once rather than hold a thread until the first is done.
std::mutex CollectionInProgress;
const qc::Error kAlreadyCollecting("another collection is still in progress");

void AnswerFailure(qc::http::Context& c, const qc::Error& error) {
  const std::string text = "Error while zipping and cleaning folder: " + error.text;
  logger().Info("90002", text);
  ResponseBuilder(c, 500, false, {"90002", text});
}

// Writes the bundle of `snapshots` and the caller's application folders into the picked folder,
// all of it with the caller's rights: the service never writes where the caller could not.
qc::Status WriteBundle(const qc::platform::PeerProcess& caller, std::string_view picked,
                       const helpers::Staging& snapshots) {
  const modules::AppLogSource source = modules::FindAppLogSource();  // with the service's own rights
  auto acting = qc::platform::ActingAs::Start(caller);
  if (!acting) return qc::Fail(acting.error());
  auto folder = helpers::OpenBundleFolder(picked);
  if (!folder) return qc::Fail(folder.error());
  auto bundle = helpers::BundleWriter::Create(*folder);
  if (!bundle) return qc::Fail(bundle.error());
  if (auto added = (*bundle)->AddSnapshots(snapshots); !added) return added;
  if (auto packed = modules::PackAppLogFiles(**bundle, caller, source); !packed) return packed;
  return (*bundle)->Finish();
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
  // Whoever the caller is decides where the bundle may go; an unknown caller gets nothing.
  const auto& peer = c.request().peer;
  if (!peer || !*peer)
    return AnswerFailure(c, qc::Error("the calling process is not known" +
                                      (peer ? ": " + peer->error().text : std::string())));

  std::unique_lock lock(CollectionInProgress, std::try_to_lock);
  if (!lock.owns_lock()) return AnswerFailure(c, kAlreadyCollecting);
  helpers::Staging snapshots;
  modules::SaveNetworkInterfaceDetails(snapshots);
  modules::SaveRoute(snapshots);
  modules::SaveCurrentProcessList(snapshots);
  modules::SaveNetworkInterfaces(snapshots);
  modules::SaveSystemInfo(snapshots);
  if (auto written = WriteBundle(**peer, request.DirPath, snapshots); !written)
    return AnswerFailure(c, written.error());
  logger().Info(std::string(kDone));
  logger().Info("90003", std::string(kDone));
  ResponseBuilder(c, 200, true, {"90003", std::string(kDone)});
}

}  // namespace qch::controllers::diagnostic
