#pragma once
// A walk through a folder tree that never follows a link: folders are entered through the folder
// held open before them, in byte-wise name order, depth-first, each folder visited before its
// contents (the order of the bundle's entries).
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qch::modules {

enum class WalkStep {
  kGoOn,
  kSkip,  // a folder's contents are left out
  kStop,  // the whole walk ends
};

struct WalkItem {
  std::string_view relative;  // below the root, backslash separated; "" for the root itself
  std::string_view name;      // the last name; the root's own for the root
  qc::platform::EntryKind kind;
  int depth;                                 // 0 for the root
  const qc::platform::Folder* parent;        // the folder holding the entry; nullptr for the root
  const qc::platform::Folder* folder;        // a folder's own, open and listed; nullptr otherwise
};

struct WalkVisitor {
  std::function<WalkStep(const WalkItem&)> visit;
  // A folder that cannot be opened or listed; it is neither visited nor entered.
  std::function<WalkStep(std::string_view relative, const qc::Error&)> failed;
};

// Walks the tree of `root`; false when the visitor stopped it.
bool WalkFolder(const qc::platform::Folder& root, const WalkVisitor& visitor);

}  // namespace qch::modules
