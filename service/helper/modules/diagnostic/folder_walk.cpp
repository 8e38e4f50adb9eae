/*
 * Recurses through a folder tree, opening each subfolder from its parent's open handle and
 * reporting to the visitor's two callbacks. A folder is listed before it is visited, so one that
 * cannot be listed reaches only the failure callback. A stop from either callback unwinds the
 * whole recursion.
 */
#include "helper/modules/diagnostic/folder_walk.h"

#include <vector>

namespace qch::modules {

namespace {

using qc::platform::EntryKind;
using qc::platform::Folder;

// Accepts both separators; "C:\logs\app" gives "app", and text without a separator is returned
// whole.
std::string_view LastName(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Visits the open folder and then its entries; false when the walk is to end.
bool Walk(const Folder& folder, const Folder* parent, std::string_view relative, int depth,
          const WalkVisitor& visitor) {
  auto entries = folder.List();
  if (!entries) return visitor.failed(relative, entries.error()) != WalkStep::kStop;
  const WalkItem self{relative, LastName(folder.Path()), EntryKind::kFolder, depth, parent, &folder};
  const WalkStep step = visitor.visit(self);
  // A skip returns true, so the caller continues with the next sibling.
  if (step != WalkStep::kGoOn) return step != WalkStep::kStop;

  for (const auto& entry : *entries) {
    // Held in a local because the visitor and the recursion get only views of it, valid until they
    // return.
    const std::string path = relative.empty() ? entry.name : std::string(relative) + "\\" + entry.name;
    if (entry.kind != EntryKind::kFolder) {
      if (visitor.visit({path, entry.name, entry.kind, depth + 1, &folder, nullptr}) == WalkStep::kStop) return false;
      continue;
    }
    // Each level holds a handle; a tree deeper than this is nobody's log folder.
    if (depth + 1 >= qc::platform::MaxTreeDepth) {
      if (visitor.failed(path, qc::Error(path + ": folder tree too deep")) == WalkStep::kStop) return false;
      continue;
    }
    auto sub = folder.Sub(entry.name);
    if (!sub) {
      if (visitor.failed(path, sub.error()) == WalkStep::kStop) return false;
      continue;
    }
    if (!Walk(*sub, &folder, path, depth + 1, visitor)) return false;
  }
  return true;
}

}  // namespace

bool WalkFolder(const Folder& root, const WalkVisitor& visitor) { return Walk(root, nullptr, "", 0, visitor); }

}  // namespace qch::modules
