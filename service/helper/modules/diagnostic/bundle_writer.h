#pragma once
// The diagnostic bundle, written straight into its ZIP file: the snapshots from memory, then the
// application's folders read where they lie. Nothing is copied anywhere first, so no staged copy
// sits readable on disk and a sparse file's holes never become real bytes: they are deflated.
//
// The bundle's file is made new, readable by its owner only; make it with the caller's rights
// (platform/acting_as.h) and it is the caller's.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/helpers/zip_writer.h"
#include "common/platform/files.h"
#include "helper/modules/diagnostic/piece_packer.h"
#include "helper/modules/diagnostic/staging.h"

namespace qch::modules {

// What one bundle takes from the user's folders, so that nobody fills the disk through it.
struct BundleLimits {
  std::uint64_t perFile = std::uint64_t{256} << 20;
  std::uint64_t total = std::uint64_t{1} << 30;
  // Left free on the bundle's volume beyond what a file may add.
  std::uint64_t spare = std::uint64_t{64} << 20;
};

class BundleWriter {
 public:
  // Creates "Quelvar_Connect_Diagnostic_Logs_<local time>.zip" in `folder`; an existing file is
  // never overwritten (the next second's name is tried). 110022 on failure.
  static qc::Result<std::unique_ptr<BundleWriter>> Create(const qc::platform::Folder& folder, BundleLimits limits = {});
  ~BundleWriter();
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;

  qc::Status AddSnapshots(const Staging& staging);
  // Packs the tree of `source`, its entries named below it, depth-first in byte-wise name order,
  // without following links: regular files only; the desktop UI's locks and caches, the bundle's
  // own folder, any folder of earlier bundles and files past the limits are left out, each with a log line. A file that cannot
  // be read is logged and listed, and packing goes on; only a broken archive ends it.
  qc::Result<std::vector<qc::Error>> AddTree(const qc::platform::Folder& source);
  // Finishes the archive and checks its size on disk; a failed bundle is removed.
  qc::Status Finish();

 private:
  BundleWriter(const qc::platform::Folder& folder, std::string name, qc::platform::File file, BundleLimits limits);
  friend class TreePacker;
  // Whether a file of `size` bytes still fits the limits and the disk; logs why not.
  bool Fits(std::string_view path, std::uint64_t size);
  // The first entry of a name wins; a later one is logged and left out.
  bool Claim(std::string_view name);

  const qc::platform::Folder& folder_;
  std::string name_;
  qc::platform::File file_;
  BundleLimits limits_;
  std::optional<qc::platform::FileIdentity> folder_identity_;
  std::unique_ptr<qc::helpers::ZipWriter> zip_;
  std::unique_ptr<PiecePacker> packer_;
  std::uint64_t taken_ = 0;
  std::set<std::string, std::less<>> names_;
};

}  // namespace qch::modules
