#include "helper/modules/diagnostic/diagnostic.h"

#include <mutex>

#include "common/platform/acting_as.h"
#include "helper/modules/diagnostic/bundle_folder.h"
#include "helper/modules/diagnostic/bundle_writer.h"
#include "helper/modules/diagnostic/collectors.h"
#include "helper/modules/diagnostic/staging.h"

namespace qch::modules {

namespace {

// Two collections at once would run the same snapshots twice over: one at a time, and a second
// caller is answered at once rather than hold a thread until the first is done.
std::mutex CollectionInProgress;
const qc::Error kAlreadyCollecting("another collection is still in progress");

// Writes the bundle of `snapshots` and the caller's application folders into the picked folder,
// all of it with the caller's rights: the service never writes where the caller could not.
qc::Status WriteBundle(const qc::platform::PeerProcess& caller, std::string_view picked, const Staging& snapshots) {
  const AppLogSource source = FindAppLogSource();  // with the service's own rights
  auto acting = qc::platform::ActingAs::Start(caller);
  if (!acting) return qc::Fail(acting.error());
  auto folder = OpenBundleFolder(picked);
  if (!folder) return qc::Fail(folder.error());
  auto bundle = BundleWriter::Create(*folder);
  if (!bundle) return qc::Fail(bundle.error());
  if (auto added = (*bundle)->AddSnapshots(snapshots); !added) return added;
  if (auto packed = PackAppLogFiles(**bundle, caller, source); !packed) return packed;
  return (*bundle)->Finish();
}

}  // namespace

qc::Status CollectBundle(const qc::platform::PeerProcess& caller, std::string_view picked) {
  std::unique_lock lock(CollectionInProgress, std::try_to_lock);
  if (!lock.owns_lock()) return qc::Fail(kAlreadyCollecting);
  Staging snapshots;
  SaveNetworkInterfaceDetails(snapshots);
  SaveRoute(snapshots);
  SaveCurrentProcessList(snapshots, caller);
  SaveNetworkInterfaces(snapshots);
  SaveSystemInfo(snapshots);
  return WriteBundle(caller, picked, snapshots);
}

}  // namespace qch::modules
