#include "helper/modules/diagnostic/staging.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/helpers/log.h"

namespace qch::modules {

using qc::helpers::logger;

void Staging::Put(std::string_view name, std::string content) {
  auto same = std::ranges::find(snapshots_, name, &Snapshot::name);
  if (same != snapshots_.end()) same->content = std::move(content);
  else snapshots_.push_back({std::string(name), std::move(content)});
}

qc::Status SaveToFile(Staging& staging, std::string_view name, std::string_view content) {
  staging.Put(name, std::string(content));
  logger().Info(fmt::format("File({}) saved", name));
  return {};
}

}  // namespace qch::modules
