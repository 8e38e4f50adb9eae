#pragma once
// One diagnostic collection's snapshots, held in memory until they are packed: nothing of them
// lands on disk where another user could read it.
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace qch::modules {

struct Snapshot {
  std::string name;
  std::string content;
};

class Staging {
 public:
  // Stores the snapshot `name`, replacing one of the same name.
  void Put(std::string_view name, std::string content);
  // In the order they were first stored.
  const std::vector<Snapshot>& Snapshots() const { return snapshots_; }

 private:
  std::vector<Snapshot> snapshots_;
};

// Stores `content` as the snapshot `name`; "File(<name>) saved" is logged.
qc::Status SaveToFile(Staging& staging, std::string_view name, std::string_view content);

}  // namespace qch::modules
