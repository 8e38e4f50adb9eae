// Packing the staging folder into the bundle, then removing what was packed. The archive is
// finished and its size on disk checked before anything is removed, so a failed bundle never
// costs the collected files.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "common/helpers/log.h"
#include "common/helpers/zip_writer.h"
#include "common/platform/console.h"
#include "helper/helpers/folder_walk.h"
#include "helper/helpers/piece_packer.h"
#include "helper/helpers/utils.h"

namespace qch::helpers {

using qc::helpers::logger;
using qc::platform::EntryKind;
using qc::platform::Folder;

namespace {

// Bundles of the same second would share a name; an existing bundle is never overwritten, so the
// next second's name is tried instead, this often.
constexpr int MaxNameAttempts = 3;

bool HoldsZip(std::string_view text) { return text.find(".zip") != std::string_view::npos; }

std::string BundleName(std::time_t now) {
  const std::tm t = qc::platform::LocalTime(now);
  return fmt::format("{}_{:04}{:02}{:02}{:02}{:02}{:02}.zip", StagingFolderName, t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

struct Bundle {
  std::string name;
  qc::platform::File file;
};

qc::Result<Bundle> CreateBundle(const Folder& folder) {
  for (int attempt = 1;; ++attempt) {
    std::string name = BundleName(std::time(nullptr));
    auto file = folder.OpenForWriting(name, {.mode = 0666, .exclusive = true});
    if (file) return Bundle{std::move(name), std::move(*file)};
    const bool taken = qc::platform::Exists(qc::platform::detail::JoinName(folder.Path(), name));
    if (!taken || attempt == MaxNameAttempts) {
      logger().Error("110022", file.error().text);
      return qc::Fail(file.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

// Adds every regular file of the staging folder but the zip files; the first failure ends it.
qc::Status Pack(qc::helpers::ZipWriter& zip, const Folder& staging) {
  PiecePacker packer(zip);
  std::optional<qc::Error> stopped;
  const auto stop = [&](std::string_view code, const qc::Error& error) {
    if (!code.empty()) logger().Error(std::string(code), error.text);
    stopped = error;
    return WalkStep::kStop;
  };
  WalkFolder(staging, {.visit = [&](const WalkItem& item) {
                         // Named below the staging folder: a picked folder whose own path holds
                         // ".zip" must not empty the bundle.
                         if (item.kind == EntryKind::kFolder || HoldsZip(item.relative)) return WalkStep::kGoOn;
                         if (item.kind != EntryKind::kFile) {
                           logger().Info(fmt::format("Not packing {}: {}",
                                                     item.kind == EntryKind::kLink ? "link" : "special file", item.relative));
                           return WalkStep::kGoOn;
                         }
                         auto file = item.parent->OpenForReading(item.name);
                         if (!file) return stop("110025", file.error());
                         if (auto added = packer.Add(item.relative, *file); !added) return stop("", added.error());
                         return WalkStep::kGoOn;
                       },
                       .failed = [&](std::string_view, const qc::Error& error) { return stop("110023", error); }});
  if (stopped) return qc::Fail(*stopped);
  return packer.Drain();
}

qc::Status FinishAndCheck(qc::helpers::ZipWriter& zip, Bundle& bundle) {
  if (auto finished = zip.Finish(); !finished) return finished;
  auto size = bundle.file.Size();
  if (!size) return qc::Fail(size.error());
  if (*size != zip.Size())
    return qc::Fail(qc::Error(fmt::format("{}: the archive holds {} bytes of {}", bundle.file.Path(), *size, zip.Size())));
  return bundle.file.Close();
}

}  // namespace

qc::Status ZipAndCleanFolder(const Staging& staging) {
  auto bundle = CreateBundle(staging.folder);
  if (!bundle) return qc::Fail(bundle.error());
  qc::helpers::ZipWriter zip(bundle->file);

  if (auto packed = Pack(zip, staging.folder); !packed) {
    (void)zip.Finish();  // what was packed stays readable
    return packed;
  }
  if (auto checked = FinishAndCheck(zip, *bundle); !checked) {
    // Nobody should take the broken archive for the bundle; the staged files stay for the next try.
    (void)bundle->file.Close();
    (void)staging.folder.RemoveFile(bundle->name);
    return checked;
  }

  auto entries = staging.folder.List();
  if (!entries) return {};  // packed and checked; the staged files wait for the next bundle
  for (const auto& entry : *entries)
    if (!HoldsZip(entry.name)) (void)staging.folder.RemoveTree(entry.name);
  return {};
}

}  // namespace qch::helpers
