#pragma once
// Installing a release of the desktop UI that its own updater downloaded: the release manifest
// is fetched again from the update feed, the download is checked against it, and a copy in the
// service's protected folder is what runs.
//
// The downloaded file lies in a folder the logged-on user can write, so everything there is
// reached through a Folder held open from the user's profile: no link planted on the way or in
// a file's place is followed, and nothing outside the user's folders is ever touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"
#include "helper/models/latest_yaml.h"

namespace qch::modules {

// Names in the updater folder "<disk>:\Users\<user>\AppData\Local\quelvar-updater".
inline constexpr std::string_view UpdaterFolderRelative = "AppData\\Local\\quelvar-updater";
inline constexpr std::string_view PendingFolderName = "pending";
inline constexpr std::string_view ManifestCopyName = "cloud_latest.yml";
// In the protected folder: the copy of the verified installer that runs.
inline constexpr std::string_view InstallerCopyName = "installer.exe";
inline constexpr std::string_view ManifestPath = "/latest.yml";

inline constexpr std::string_view CloudLatestYamlNotFound = "Cloud latest yaml not found";
inline constexpr std::string_view ReadingInstallerFailed = "Error when reading installation file.";
inline constexpr std::string_view HashingInstallerFailed = "Error when hashing installation file.";
inline constexpr std::string_view MeasuringInstallerFailed = "Error when reading installation file size.";

// Fetches the manifest from `url`, keeps the body as `copyName` in `folder` for the record, and
// parses the body as received (the copy on disk is the user's to change, so it is never read
// back). A parse error reads "in file <quoted copy path>: <parser's message>".
qc::Result<models::LatestYaml> fetchLatestYaml(const qc::platform::Folder& folder, std::string_view copyName,
                                               std::string_view url);

// The downloaded file `fileName` in the pending folder of `updater`, opened for reading.
qc::Result<qc::platform::File> openDownloadedFile(const qc::platform::Folder& updater, std::string_view fileName);

// The digest and size of a file's bytes: base64 of the SHA-512 digest, and the count.
struct FileDigest {
  std::string sha512;
  std::uint64_t size = 0;
};

// Streams the downloaded file through SHA-512, as far as its size when it was opened. Errors are
// the three texts above.
qc::Result<FileDigest> digestDownloadedFile(const qc::platform::Folder& updater, std::string_view fileName);
// Streams at most `maxBytes` of the open file through SHA-512; the size is the count read.
qc::Result<FileDigest> digestOpenFile(qc::platform::File& file, std::uint64_t maxBytes);

// Whether the digest and size match the manifest's first file entry, logging both checks and the
// verdict. A manifest without entries matches nothing.
bool matchesManifest(const FileDigest& digest, const models::LatestYaml& manifest);

// Verdict true when the file matches, false when it does not; an error when it could not be read,
// hashed or measured. A file whose size differs from the manifest's is refused before hashing,
// and no more bytes than the manifest's size are ever read.
qc::Result<bool> checkDownloadedFile(const qc::platform::Folder& updater, std::string_view fileName,
                                     models::LatestYaml manifest);

// The update code and error of one update; an empty code on success.
struct UpdateResult {
  std::string code;
  std::optional<qc::Error> error;
};
UpdateResult UpdateNewVersion();

// Removes the pending folder and the manifest copy; errors are ignored.
void CleanInstalationEnv(const qc::platform::Folder& updater);

}  // namespace qch::modules
