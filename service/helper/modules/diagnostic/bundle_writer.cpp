/*
 * Creates a time-stamped ZIP file in an open folder and fills it with in-memory snapshots and with
 * folder trees read in place. Each tree gets its own short-lived TreePacker, which turns walk
 * items into skips, log lines or archive entries through the writer's packer, limits and name set.
 * Trouble with a single file is collected and handed back, while an archive failure is kept apart
 * and ends the walk. Finish has to come last, because packed pieces may still be waiting in memory
 * until it drains them.
 */
#include "helper/modules/diagnostic/bundle_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/helpers/log.h"
#include "common/platform/console.h"
#include "helper/modules/diagnostic/bundle_folder.h"
#include "helper/modules/diagnostic/folder_walk.h"
#include "helper/modules/diagnostic/profile_redaction.h"

namespace qch::modules {

using qc::helpers::logger;
using qc::platform::EntryKind;
using qc::platform::Folder;

namespace {

// Bundles of the same second would share a name; an existing bundle is never overwritten, so the
// next second's name is tried instead, this often.
constexpr int MaxNameAttempts = 3;
// Readable by the caller who owns it (and administrators), nobody else.
constexpr unsigned BundleMode = 0600;

// Local time down to the second, zero-padded so that names sort by time: 5 March 2024, 14:07:09
// ends in "_20240305140709.zip". tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string BundleName(std::time_t now) {
  const std::tm t = qc::platform::LocalTime(now);
  return fmt::format("{}_{:04}{:02}{:02}{:02}{:02}{:02}.zip", StagingFolderName, t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

struct Exclusion {
  std::string_view name;
  bool asFile;  // skipped as a file too, not only as a folder
};
// The desktop UI's locks and caches: useless to support, often locked, sometimes large.
constexpr std::array<Exclusion, 9> Excluded = {{{"SingletonLock", true},
                                                {"SingletonSocket", true},
                                                {"SingletonCookie", true},
                                                {"lockfile", true},
                                                {"GPUCache", false},
                                                {"DawnCache", false},
                                                {"Cache", false},
                                                {"Local Storage", false},
                                                {"Session Storage", false}}};

// Names must match exactly, case included. A folder matches any entry of the table, a file only
// those with asFile set: a plain file named "Cache" is still packed, a folder named "lockfile" is
// not.
bool IsExcluded(std::string_view name, bool isFolder) {
  return std::ranges::any_of(Excluded, [&](const Exclusion& e) { return e.name == name && (isFolder || e.asFile); });
}

// Rounds down to whole MiB: 268435456 bytes give "256 MiB", and anything below 1048576 gives "0
// MiB".
std::string MiB(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

}  // namespace

// One walk of a source tree into the bundle.
class TreePacker {
 public:
  explicit TreePacker(BundleWriter& bundle) : bundle_(bundle) {}

  qc::Result<std::vector<qc::Error>> Run(const Folder& source) {
    WalkFolder(source, {.visit = [this](const WalkItem& item) { return Visit(item); },
                        .failed = [this](std::string_view, const qc::Error& error) {
                          // A folder that cannot be opened or listed costs only its own contents;
                          // the walk goes on with its siblings.
                          Listed("110010", error);
                          return WalkStep::kGoOn;
                        }});
    // The walk's own result only tells that it was stopped, so the reason is taken from broken_.
    // The errors listed until then are dropped in that case, though they are already logged.
    if (broken_) return qc::Fail(*broken_);
    return std::move(errors_);
  }

 private:
  void Listed(std::string_view code, const qc::Error& error) {
    logger().Error(std::string(code), error.text);
    errors_.push_back(error);
  }

  // Also called for the root of the tree, at depth 0, so a source folder whose own name is
  // excluded is skipped whole.
  WalkStep Visit(const WalkItem& item) {
    const bool isFolder = item.kind == EntryKind::kFolder;
    if (isFolder && IsExcluded(item.name, true)) {
      logger().Info("110020", fmt::format("Ignoring folder: {}", item.name));
      return WalkStep::kSkip;
    }
    if (!isFolder && IsExcluded(item.name, false)) {
      logger().Info("110021", fmt::format("Ignoring file: {}", item.name));
      return WalkStep::kGoOn;
    }
    if (isFolder) {
      // The identity finds the bundle's folder whatever path led to it. The name test spares the
      // root, which is left out only when its identity matches; if an identity could not be read,
      // the name test alone remains.
      auto identity = item.folder->Identity();
      // Earlier bundles too: a bundle that packed the last one would grow with every request.
      if ((identity && bundle_.folder_identity_ && *identity == *bundle_.folder_identity_) ||
          (item.depth > 0 && item.name == StagingFolderName)) {
        logger().Info(fmt::format("Ignoring the bundle's folder: {}", item.folder->Path()));
        return WalkStep::kSkip;
      }
      return WalkStep::kGoOn;
    }
    // Only the root has no parent, and the root is a folder, so item.parent is set from here on.
    if (item.kind != EntryKind::kFile) {
      logger().Info(fmt::format("Ignoring {}: {}", item.kind == EntryKind::kLink ? "link" : "special file",
                                qc::platform::JoinName(item.parent->Path(), item.name)));
      return WalkStep::kGoOn;
    }
    return Pack(item) ? WalkStep::kGoOn : WalkStep::kStop;
  }

  // False when the archive broke.
  bool Pack(const WalkItem& item) {
    // Opened through the parent folder held by the walk, not through a path looked up again from
    // the drive.
    auto file = item.parent->OpenForReading(item.name);
    if (!file) {
      logger().Error("110013", file.error().text);
      Listed("110012", file.error());
      return true;
    }
    auto size = file->Size();
    if (!size) {
      Listed("110012", size.error());
      return true;
    }
    // Fits comes first, so a file that is too large does not use up its name. Both log their
    // refusal, which is not an error for the caller's list.
    if (!bundle_.Fits(file->Path(), *size) || !bundle_.Claim(item.relative)) return true;
    qc::Status added;
    if (item.name == RedactedProfileName) {
      // The profile without its secrets; a profile is small, its limit was checked above.
      auto content = file->ReadAll();
      if (!content) {
        Listed("110012", content.error());
        return true;
      }
      auto redacted = RedactProfile(*content);
      if (!redacted) {
        // Its secrets cannot be told apart from the rest: better no profile than a leaked key.
        Listed("110012", qc::Error(fmt::format("{} is left out of the bundle, it cannot be read as OpenVPN reads it: {}",
                                               file->Path(), redacted.error().text)));
        return true;
      }
      added = bundle_.packer_->AddText(item.relative, *redacted);
    } else {
      // Never more than was measured: a file that grows meanwhile cannot pass its limit.
      added = bundle_.packer_->Add(item.relative, *file, *size);
    }
    // Pieces are written later than they are handed over, so this error may stem from an earlier
    // entry. A read error partway through a file ends the archive too, as part of its entry may
    // already be queued.
    if (!added) broken_ = added.error();
    return added.has_value();
  }

  BundleWriter& bundle_;
  std::vector<qc::Error> errors_;
  std::optional<qc::Error> broken_;
};

// The folder is kept by reference and must outlive the writer. The archive is built on the member
// file_, so it can only be made once the file has been moved there, and the packer needs the
// archive.
BundleWriter::BundleWriter(const Folder& folder, std::string name, qc::platform::File file, BundleLimits limits)
    : folder_(folder), name_(std::move(name)), file_(std::move(file)), limits_(limits) {
  if (auto identity = folder.Identity()) folder_identity_ = *identity;
  zip_ = std::make_unique<qc::helpers::ZipWriter>(file_);
  packer_ = std::make_unique<PiecePacker>(*zip_);
}

BundleWriter::~BundleWriter() {
  packer_.reset();  // its pieces still in flight are waited for before the archive goes
  zip_.reset();
}

qc::Result<std::unique_ptr<BundleWriter>> BundleWriter::Create(const Folder& folder, BundleLimits limits) {
  for (int attempt = 1;; ++attempt) {
    std::string name = BundleName(std::time(nullptr));
    // Exclusive creation fails on an existing name in the same step, so no other file can slip in
    // between a check and the opening.
    auto file = folder.OpenForWriting(name, {.mode = BundleMode, .exclusive = true});
    if (file)
      return std::unique_ptr<BundleWriter>(new BundleWriter(folder, std::move(name), std::move(*file), limits));
    // Only a taken name is worth another try; a failure such as a denied folder is returned at
    // once. With three attempts there are at most two waits.
    const bool taken = qc::platform::Exists(qc::platform::JoinName(folder.Path(), name));
    if (!taken || attempt == MaxNameAttempts) {
      logger().Error("110022", file.error().text);
      return qc::Fail(file.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

// The total is compared by subtraction, with taken_ capped, so that no sum can wrap. With 900 MiB
// taken of 1024, a file of 124 MiB passes and one of 125 is refused.
bool BundleWriter::Fits(std::string_view path, std::uint64_t size) {
  std::string why;
  if (size > limits_.perFile) {
    why = fmt::format("{} bytes, over the limit of {} per file", size, MiB(limits_.perFile));
  } else if (size > limits_.total - std::min(taken_, limits_.total)) {
    why = fmt::format("{} bytes, past the limit of {} per bundle", size, MiB(limits_.total));
  } else {
    // Asked anew for each file, since the archive grows on the same volume. The file's full size
    // is counted, although deflating usually needs less.
    auto free = qc::platform::FreeSpace(file_);
    if (!free) why = free.error().text;
    else if (*free < size + limits_.spare) why = fmt::format("{} bytes, more than the disk has free", size);
  }
  if (!why.empty()) {
    logger().Info(fmt::format("Not packing {}: {}", path, why));
    return false;
  }
  // Counts bytes before deflating, over all trees of the bundle.
  taken_ += size;
  return true;
}

// The names are shared by snapshots and trees, so a snapshot added first wins over a file of the
// same name at a tree's root.
bool BundleWriter::Claim(std::string_view name) {
  if (names_.insert(std::string(name)).second) return true;
  logger().Info(fmt::format("Not packing a second entry named {}", name));
  return false;
}

// Snapshots are not measured by Fits and take nothing from the bundle's total.
qc::Status BundleWriter::AddSnapshots(const Staging& staging) {
  for (const Snapshot& snapshot : staging.Snapshots()) {
    if (!Claim(snapshot.name)) continue;
    if (auto added = packer_->AddText(snapshot.name, snapshot.content); !added) return added;
  }
  return {};
}

qc::Result<std::vector<qc::Error>> BundleWriter::AddTree(const Folder& source) { return TreePacker(*this).Run(source); }

qc::Status BundleWriter::Finish() {
  // The file is closed before it is removed, since Windows can refuse to delete an open one.
  // Failures of both are ignored so that the first error is the one reported.
  const auto failed = [&](qc::Error error) {
    // Nobody should take a broken archive for the bundle.
    (void)file_.Close();
    (void)folder_.RemoveFile(name_);
    return qc::Fail(std::move(error));
  };
  // The queued pieces must be in the archive before it is finished, because a ZIP file ends with
  // the directory of its entries.
  if (auto drained = packer_->Drain(); !drained) return failed(drained.error());
  if (auto finished = zip_->Finish(); !finished) return failed(finished.error());
  auto size = file_.Size();
  if (!size) return failed(size.error());
  if (*size != zip_->Size())
    return failed(qc::Error(fmt::format("{}: the archive holds {} bytes of {}", file_.Path(), *size, zip_->Size())));
  // A failed close also counts as a failed bundle, as late write errors can show up there.
  if (auto closed = file_.Close(); !closed) return failed(closed.error());
  return {};
}

}  // namespace qch::modules
