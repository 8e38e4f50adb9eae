// Copying the application's folders into the staging folder, the way the bundle wants them: no
// links, no special files, no lock files or caches, no secrets, and never the staging folder
// itself when it lies inside the copied tree.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "common/helpers/log.h"
#include "helper/helpers/folder_walk.h"
#include "helper/helpers/profile_redaction.h"
#include "helper/helpers/utils.h"

namespace qch::helpers {

using qc::helpers::logger;
using qc::platform::EntryKind;
using qc::platform::Folder;

namespace {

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

bool IsExcluded(std::string_view name, bool isFolder) {
  return std::ranges::any_of(Excluded, [&](const Exclusion& e) { return e.name == name && (isFolder || e.asFile); });
}

// The launcher once kept the VPN credentials in the top of the application's folder under ten
// random letters and digits; such a file must never leave the machine in a bundle.
bool LooksLikeCredentialFile(const qch::helpers::WalkItem& item) {
  return item.depth == 1 && item.name.size() == 10 &&
         std::ranges::all_of(item.name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The profile's copy without its secrets.
CopyFilter Redacting() {
  return [redactor = std::make_shared<ProfileRedactor>()](std::string_view bytes, bool end) {
    return end ? redactor->Finish() : redactor->Feed(bytes);
  };
}

class TreeCopy {
 public:
  TreeCopy(const Folder& destination, const Staging& staging) : destination_(destination), staging_(staging) {}

  std::vector<qc::Error> Run(const Folder& source) {
    WalkFolder(source, {.visit = [this](const WalkItem& item) { return Visit(item); },
                        .failed = [this](std::string_view, const qc::Error& error) {
                          Fail("110010", error);
                          return WalkStep::kGoOn;
                        }});
    return std::move(errors_);
  }

 private:
  void Fail(std::string_view code, const qc::Error& error) {
    logger().Error(std::string(code), error.text);
    errors_.push_back(error);
  }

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
    if (isFolder) return VisitFolder(item);
    if (item.kind != EntryKind::kFile) {
      logger().Info(fmt::format("Ignoring {}: {}", item.kind == EntryKind::kLink ? "link" : "special file",
                                qc::platform::detail::JoinName(item.parent->Path(), item.name)));
      return WalkStep::kGoOn;
    }
    if (LooksLikeCredentialFile(item)) {
      logger().Info("110021", fmt::format("Ignoring file: {}", item.name));
      return WalkStep::kGoOn;
    }
    CopyOne(item);
    return WalkStep::kGoOn;
  }

  WalkStep VisitFolder(const WalkItem& item) {
    auto identity = item.folder->Identity();
    if (identity && *identity == staging_.identity) {
      logger().Info(fmt::format("Ignoring the staging folder: {}", item.folder->Path()));
      return WalkStep::kSkip;
    }
    if (item.depth == 0) return WalkStep::kGoOn;  // the root maps onto the destination itself
    // The targets of the folders above this one; a failed one leaves a gap.
    made_.resize(item.depth - 1);
    const Folder* parent = Target(item.depth - 1);
    if (!parent) {
      made_.emplace_back();
      return WalkStep::kGoOn;  // its files fail one by one, each listed
    }
    auto made = parent->MakeSub(item.name, 0777);
    if (!made) Fail("110011", made.error());
    made_.push_back(made ? std::optional<Folder>(std::move(*made)) : std::nullopt);
    return WalkStep::kGoOn;
  }

  // The destination folder for entries of depth `depth` + 1.
  const Folder* Target(int depth) const {
    if (depth == 0) return &destination_;
    const auto& made = made_[depth - 1];
    return made ? &*made : nullptr;
  }

  void CopyOne(const WalkItem& item) {
    made_.resize(item.depth - 1);
    const Folder* target = Target(item.depth - 1);
    if (!target) {
      Fail("110012", qc::Error(fmt::format("copy {}: destination folder missing", item.relative)));
      return;
    }
    auto source = item.parent->OpenForReading(item.name);
    if (!source) {
      logger().Error("110013", source.error().text);
      Fail("110012", source.error());
      return;
    }
    auto copied = CopyOpenFileInto(*source, *target, item.name,
                                   item.name == RedactedProfileName ? Redacting() : CopyFilter{});
    if (!copied) Fail("110012", copied.error());
  }

  const Folder& destination_;
  const Staging& staging_;
  // The destination folders made for the folders on the current path, by depth (1 = first level).
  std::vector<std::optional<Folder>> made_;
  std::vector<qc::Error> errors_;
};

}  // namespace

std::vector<qc::Error> CopyFolder(const Folder& source, const Folder& destination, const Staging& staging) {
  return TreeCopy(destination, staging).Run(source);
}

}  // namespace qch::helpers
