#include "helper/modules/diagnostic/bundle_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/helpers/log.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch::modules {

using qc::helpers::logger;

bool IsDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/') && path.find('\0') == std::string_view::npos;
}

qc::Result<qc::platform::Folder> OpenBundleFolder(std::string_view picked) {
  const auto failed = [](const qc::Error& error) {
    logger().Error("110004", error.text);
    return qc::Fail(error);
  };
  // The drive's root is the anchor; each name after it is a step of its own.
  const std::string drive = fmt::format("{}:\\", picked.substr(0, 1));
  std::string relative(picked.substr(3));
  std::ranges::replace(relative, '/', '\\');
  auto folder = qc::platform::Folder::Open(drive, relative);
  if (!folder) return failed(folder.error());
  auto bundleFolder = folder->MakeSub(StagingFolderName, 0700);
  if (!bundleFolder) return failed(bundleFolder.error());
  return std::move(*bundleFolder);
}

}  // namespace qch::modules
