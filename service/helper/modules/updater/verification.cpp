// The release manifest and the check of a downloaded installer against it.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/http_client.h"
#include "common/platform/sha512.h"
#include "helper/config/endpoint/endpoint.h"
#include "helper/modules/updater/updater.h"

namespace qch::modules {

using qc::helpers::logger;
using qc::platform::Folder;

// Opens the copy before sending the request, so a folder that cannot be written to fails without
// any network traffic. Anything but the exact status text "200 OK" is refused, other 2xx answers
// included.
qc::Result<models::LatestYaml> fetchLatestYaml(const Folder& folder, std::string_view copyName, std::string_view url) {
  auto copy = folder.OpenForWriting(copyName, {.mode = 0666});
  if (!copy) return qc::Fail(copy.error());

  qc::platform::HttpOptions options;
  options.connect_timeout = endpoint::UpdateFeedConnectTimeout;
  options.total_timeout = endpoint::UpdateFeedTotalTimeout;
  options.max_body_bytes = endpoint::ManifestMaxBytes;
  auto response = qc::platform::HttpGet(url, options);
  if (!response) return qc::Fail(response.error());
  if (response->StatusText() != "200 OK") {
    logger().Error(CloudLatestYamlNotFound);
    return qc::Fail(std::string(CloudLatestYamlNotFound));
  }
  // The raw body is saved before it is parsed, so a manifest that fails to parse stays on disk at
  // the path the error text names. Parsing uses the body in memory, not the copy.
  if (auto written = copy->WriteAll(response->body); !written) return qc::Fail(written.error());
  auto manifest = models::ParseLatestYaml(response->body);
  if (!manifest) return qc::Fail(fmt::format("in file {}: {}", qc::text::Quote(copy->Path()), manifest.error().text));
  return std::move(*manifest);
}

// Passes its errors on unlogged; both callers log the detail and answer with
// ReadingInstallerFailed instead.
qc::Result<qc::platform::File> openDownloadedFile(const Folder& updater, std::string_view fileName) {
  auto pending = updater.Sub(PendingFolderName);
  if (!pending) return qc::Fail(pending.error());
  return pending->OpenForReading(fileName);
}

// Hashes from the file's current position until maxBytes or the end of the file, whichever comes
// first. An early end is no error here: the returned size counts the bytes really hashed, and the
// caller has to compare it. Failures are logged in detail but returned as one fixed text.
qc::Result<FileDigest> digestOpenFile(qc::platform::File& file, std::uint64_t maxBytes) {
  const auto hashingFailed = [](const qc::Error& error) {
    logger().Error(error.text);
    return qc::Fail(std::string(HashingInstallerFailed));
  };
  auto digest = qc::platform::Sha512::Start();
  if (!digest) return hashingFailed(digest.error());
  std::vector<char> block(qc::platform::HashBlockSize);
  std::uint64_t read = 0;
  while (read < maxBytes) {
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off. With
    // 4096-byte blocks and maxBytes 10000, the requests are 4096, 4096 and 1808 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), maxBytes - read));
    auto n = file.Read(std::span<char>(block.data(), want));
    if (!n) return hashingFailed(n.error());
    // Zero bytes means the end of the file; without this exit, a file shorter than maxBytes would
    // keep the loop running forever.
    if (*n == 0) break;
    if (auto fed = digest->Update(std::string_view(block.data(), *n)); !fed) return hashingFailed(fed.error());
    read += *n;
  }
  auto sum = digest->Finish();
  if (!sum) return hashingFailed(sum.error());
  return FileDigest{qc::text::Base64Encode(*sum), read};
}

qc::Result<FileDigest> digestDownloadedFile(const Folder& updater, std::string_view fileName) {
  auto file = openDownloadedFile(updater, fileName);
  if (!file) {
    logger().Error(file.error().text);
    return qc::Fail(std::string(ReadingInstallerFailed));
  }
  auto size = file->Size();
  if (!size) return qc::Fail(std::string(MeasuringInstallerFailed));
  return digestOpenFile(*file, *size);
}

// Looks at the first manifest entry only and needs both digest and size to match. Digests are
// compared as Base64 text, so the manifest must use the same encoding, letter case included.
bool matchesManifest(const FileDigest& digest, const models::LatestYaml& manifest) {
  logger().Info(fmt::format("File size {}", digest.size));
  logger().Info("File Hash " + digest.sha512);
  // Without a first entry there is nothing the file could match.
  bool digestMatches = false, sizeMatches = false;
  if (!manifest.Files.empty()) {
    const models::Files& entry = manifest.Files.front();
    digestMatches = digest.sha512 == entry.Sha512;
    if (digestMatches) {
      logger().Info("ShaID check success");
      logger().Info("Calculated ShaID: " + digest.sha512);
      logger().Info("Yaml ShaID: " + entry.Sha512);
    }
    // The sign is tested before the cast, because a listed size of -1 would otherwise become
    // 18446744073709551615.
    sizeMatches = entry.Size >= 0 && digest.size == static_cast<std::uint64_t>(entry.Size);
    if (sizeMatches) {
      logger().Info("File Size check success");
      logger().Info(fmt::format("Calculated file size: {}", digest.size));
      logger().Info(fmt::format("Yaml File Size: {}", entry.Size));
    }
  }
  if (digestMatches && sizeMatches) {
    logger().Info("File is secure and can be installed.");
    return true;
  }
  logger().Info("File is not secure abort to installation process.");
  return false;
}

// A mismatch is a normal result of false; an error means the file could not be opened, measured or
// hashed. Measuring and hashing share one open handle, so both concern the same file.
qc::Result<bool> checkDownloadedFile(const Folder& updater, std::string_view fileName, models::LatestYaml manifest) {
  auto file = openDownloadedFile(updater, fileName);
  if (!file) {
    logger().Error(file.error().text);
    return qc::Fail(std::string(ReadingInstallerFailed));
  }
  auto size = file->Size();
  if (!size) return qc::Fail(std::string(MeasuringInstallerFailed));
  // The size decides first: a file of any other size cannot match, and hashing a huge one would
  // hold every other update for as long as it takes.
  const bool sizeListed = !manifest.Files.empty() && manifest.Files.front().Size >= 0;
  if (!sizeListed || *size != static_cast<std::uint64_t>(manifest.Files.front().Size)) {
    logger().Info(fmt::format("File size {}", *size));
    logger().Info(sizeListed ? fmt::format("Yaml File Size: {}", manifest.Files.front().Size)
                             : std::string("Yaml lists no file size"));
    logger().Info("File is not secure abort to installation process.");
    return false;
  }
  // Never more than the manifest's size: a file still growing is hashed as far as it may go.
  auto digest = digestOpenFile(*file, *size);
  if (!digest) return qc::Fail(digest.error());
  // The size compared here is the count of bytes hashed, so a file that shrank after being
  // measured still fails.
  return matchesManifest(*digest, manifest);
}

}  // namespace qch::modules
