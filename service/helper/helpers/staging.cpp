#include "helper/helpers/staging.h"

#include <fmt/format.h>

#include <cctype>

#include "common/helpers/log.h"

namespace qch::helpers {

using qc::helpers::logger;

namespace {

// Backslashes only, none doubled, none at the end but the drive's own: "C:/a//b/" -> "C:\a\b".
std::string CleanDrivePath(std::string_view path) {
  std::string clean;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && !clean.empty() && clean.back() == '\\') continue;
    clean += c;
  }
  if (clean.size() > 3 && clean.back() == '\\') clean.pop_back();
  return clean;
}

}  // namespace

bool IsDrivePath(std::string_view path) {
  // The length test guards the three indexed reads. "C:logs" fails on its third character, as it
  // would be relative to that drive's current folder.
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/') && path.find('\0') == std::string_view::npos;
}

qc::Result<Staging> MakeStaging(std::string_view picked) {
  const auto failed = [](const qc::Error& error) {
    logger().Error("110004", error.text);
    return qc::Fail(error);
  };
  auto folder = qc::platform::Folder::Open(CleanDrivePath(picked), "");
  if (!folder) return failed(folder.error());
  auto staging = folder->MakeSub(StagingFolderName, 0755);
  if (!staging) return failed(staging.error());
  auto identity = staging->Identity();
  if (!identity) return failed(identity.error());
  return Staging{std::move(*folder), std::move(*staging), *identity};
}

qc::Status SaveToFile(const Staging& staging, std::string_view name, std::string_view content) {
  auto file = staging.folder.OpenForWriting(name, {.mode = 0666});
  if (!file) {
    logger().Error("110005", file.error().text);
    return qc::Fail(file.error());
  }
  if (auto written = file->WriteAll(content); !written) {
    logger().Error("110006", written.error().text);
    return qc::Fail(written.error());
  }
  logger().Info(fmt::format("File({}) saved to {}", name, staging.Path()));
  return {};
}

}  // namespace qch::helpers
