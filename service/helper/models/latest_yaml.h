#pragma once
// The release manifest the update feed publishes: the newest version and the files of its installer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace qch::models {

// One entry of the manifest's "files" list.
struct Files {
  std::string Url;                     // "url"
  std::string Sha512;                  // "sha512"
  std::int64_t Size = 0;               // "size"
  bool IsAdminRightsRequired = false;  // "isAdminRightsRequired"

  bool operator==(const Files&) const = default;
};

struct LatestYaml {
  std::string Version;               // "version"
  std::vector<models::Files> Files;  // "files"
  std::string Path;                  // "path"
  std::string Sha512;                // "sha512"
  std::string ReleaseDate;           // "releaseDate"

  bool operator==(const LatestYaml&) const = default;
};

// Reads a manifest. Keys are case-sensitive and unknown ones are ignored; a missing key or one
// with a null value leaves its field empty. Any scalar does for a text field, taken as written
// ("4.0" stays "4.0"). Integers and booleans must be plain YAML 1.2 ones ("123", "0x7b", "true");
// quoted ones are texts. The whole read fails, with a text naming the key, on a value of the wrong
// kind, on a root or files entry that is not a mapping (an HTML error page reads as one scalar),
// and with the YAML library's own text on a syntax error.
qc::Result<LatestYaml> ParseLatestYaml(std::string_view text);

// The record for a log line: field values in order between braces, separated by spaces; the
// files list in brackets, each entry in braces; texts as they are, integers in decimal, booleans
// true/false. An empty record is "{ []   }".
std::string FormatRecord(const LatestYaml& record);

}  // namespace qch::models
