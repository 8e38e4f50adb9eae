/*
 * Turns the YAML text of a release manifest into a LatestYaml record, or into an error that says
 * which key was wrong and what stood there. ParseLatestYaml walks the root mapping and hands each
 * known key to a reader for its type; ReadFiles does the same for the list through ReadEntry. The
 * readers share WrongKind for their error texts, and the first failure travels up unchanged and
 * ends the read. FormatRecord goes the other way, for logging only.
 */
#include "helper/models/latest_yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>

#include "common/base/text.h"

namespace qch::models {
namespace {

// yaml-cpp's tag for a plain scalar with no explicit tag; quoted and block scalars get "!".
constexpr std::string_view kPlainTag = "?";
// What an explicit "!!int" resolves to. A value tagged so is accepted even when its digits are
// quoted.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A scalar in an error text is cut short: a whole HTML page would swamp the log line.
constexpr std::size_t kShownBytes = 60;

// A quoted scalar is marked when an integer or boolean was wanted, or "123" would look readable.
std::string Describe(const YAML::Node& node, bool mark_text = false) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "an empty value";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar: {
      std::string shown = node.Scalar();
      // The cut comes before the escaping, so control characters can make the shown text longer
      // than the limit.
      if (shown.size() > kShownBytes) shown = shown.substr(0, kShownBytes) + "...";
      shown = "\"" + qc::text::EscapeControls(shown) + "\"";
      // A quoted "123" thus reads: cannot read "123" (written as text) as an integer.
      if (mark_text && node.Tag() != kPlainTag) shown += " (written as text)";
      return shown;
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

// Where a key sits, for error texts: the top level, or an entry of the files list (counted from 1).
struct Place {
  // A view into the YAML node's own text, so a Place must not outlive the document it was read
  // from.
  std::string_view key;
  // 0 means the top level, which is why entries are counted from 1.
  std::size_t entry = 0;
};

std::string Name(const Place& place) {
  std::string name = "key \"" + std::string(place.key) + "\"";
  if (place.entry != 0) name += " in entry " + std::to_string(place.entry) + " of \"files\"";
  return name;
}

std::unexpected<qc::Error> WrongKind(const YAML::Node& value, std::string_view kind, const Place& place,
                                     bool mark_text = false) {
  return qc::Fail("cannot read " + Describe(value, mark_text) + " as " + std::string(kind) + " for " + Name(place));
}

// A YAML 1.2 core-schema integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+, within int64.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  // The magnitude is parsed unsigned and the sign applied last, so that the lowest int64, whose
  // magnitude is one above the highest, can be read too.
  bool negative = false;
  int base = 10;
  if (text.starts_with("0o") || text.starts_with("0x")) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (text.starts_with('-') || text.starts_with('+')) {
    // A sign is looked for only when there is no base prefix. "-0x10" therefore goes on as decimal
    // "0x10", stops at the "x" and is refused.
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches an empty text as well as a bare "+", "-", "0o" or "0x".
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, magnitude, base);
  // The whole text must be consumed, so "12a" fails. A second sign, as in "--5", fails too, since
  // from_chars takes none for an unsigned type.
  if (ec != std::errc{} || stop != end) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // 9223372036854775808 does not fit in int64 before negation, so its negative is returned as the
  // constant.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Each reader leaves the field empty for a null value, as for a missing key.
qc::Status ReadText(const YAML::Node& value, std::string& field, const Place& place) {
  if (value.IsNull()) {
    field.clear();
    return {};
  }
  if (!value.IsScalar()) return WrongKind(value, "text", place);
  field = value.Scalar();
  return {};
}

qc::Status ReadInteger(const YAML::Node& value, std::int64_t& field, const Place& place) {
  if (value.IsNull()) {
    field = 0;
    return {};
  }
  std::optional<std::int64_t> number;
  // A quoted "123" carries the tag "!", so it is never parsed and ends in the error below. The tag
  // is what tells it from a plain 123, as both have the same scalar text.
  if (value.IsScalar() && (value.Tag() == kPlainTag || value.Tag() == kIntTag)) number = ParseInteger(value.Scalar());
  if (!number) return WrongKind(value, "an integer", place, true);
  field = *number;
  return {};
}

qc::Status ReadBoolean(const YAML::Node& value, bool& field, const Place& place) {
  if (value.IsNull()) {
    field = false;
    return {};
  }
  std::optional<bool> flag;
  // The same tag rule as for integers: a quoted "true" is refused.
  if (value.IsScalar() && (value.Tag() == kPlainTag || value.Tag() == kBoolTag)) flag = ParseBoolean(value.Scalar());
  if (!flag) return WrongKind(value, "a boolean", place, true);
  field = *flag;
  return {};
}

qc::Status ReadEntry(const YAML::Node& node, std::size_t entry, models::Files& files) {
  if (!node.IsMap()) {
    return qc::Fail("cannot read " + Describe(node) + " as a mapping for entry " + std::to_string(entry) +
                    " of key \"files\"");
  }
  for (const auto& pair : node) {
    // A list or mapping used as a key cannot match a known name, so it is passed over like an
    // unknown key.
    if (!pair.first.IsScalar()) continue;
    const Place place{pair.first.Scalar(), entry};
    const YAML::Node& value = pair.second;
    // Starts as success, and an unknown key leaves it so.
    qc::Status read;
    if (place.key == "url") {
      read = ReadText(value, files.Url, place);
    } else if (place.key == "sha512") {
      read = ReadText(value, files.Sha512, place);
    } else if (place.key == "size") {
      read = ReadInteger(value, files.Size, place);
    } else if (place.key == "isAdminRightsRequired") {
      read = ReadBoolean(value, files.IsAdminRightsRequired, place);
    }
    if (!read) return read;
  }
  return {};
}

qc::Status ReadFiles(const YAML::Node& value, std::vector<models::Files>& field) {
  // Cleared before the null check, so a null value gives an empty list.
  field.clear();
  if (value.IsNull()) return {};
  if (!value.IsSequence()) return WrongKind(value, "a list", Place{"files"});
  for (const auto& node : value) {
    models::Files files;
    // Earlier entries are already in the list, so its size plus one is this entry's number: the
    // first is read while the list is empty and is named entry 1.
    if (auto read = ReadEntry(node, field.size() + 1, files); !read) return read;
    field.push_back(std::move(files));
  }
  return {};
}

}  // namespace

qc::Result<LatestYaml> ParseLatestYaml(std::string_view text) {
  // yaml-cpp reports syntax errors, and misuse of its nodes, by throwing.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Empty input loads as a null node and is refused here as "an empty value".
    if (!root.IsMap()) return qc::Fail("cannot read " + Describe(root) + " as a mapping for the manifest");
    // Filled locally and returned only at the end, so a failed read never hands out a half-filled
    // record.
    LatestYaml record;
    for (const auto& pair : root) {
      if (!pair.first.IsScalar()) continue;
      const Place place{pair.first.Scalar()};
      const YAML::Node& value = pair.second;
      qc::Status read;
      if (place.key == "version") {
        read = ReadText(value, record.Version, place);
      } else if (place.key == "files") {
        read = ReadFiles(value, record.Files);
      } else if (place.key == "path") {
        read = ReadText(value, record.Path, place);
      } else if (place.key == "sha512") {
        read = ReadText(value, record.Sha512, place);
      } else if (place.key == "releaseDate") {
        read = ReadText(value, record.ReleaseDate, place);
      }
      if (!read) return qc::Fail(read.error());
    }
    return record;
  } catch (const std::exception& e) {
    // Also catches exceptions from outside the YAML library, such as a failed allocation, so no
    // standard exception reaches the caller.
    return qc::Fail(e.what());
  } catch (...) {
    return qc::Fail("the release manifest could not be read");
  }
}

std::string FormatRecord(const LatestYaml& record) {
  // One file gives, for example, "{4.0 [{a.exe ab12 7 false}] a.exe ab12 today}". Nothing is
  // escaped or quoted, so a value with spaces or braces blurs the borders and the text cannot be
  // parsed back.
  std::string out = "{" + record.Version + " [";
  for (std::size_t i = 0; i < record.Files.size(); ++i) {
    const models::Files& files = record.Files[i];
    if (i != 0) out += ' ';
    out += "{" + files.Url + " " + files.Sha512 + " " + std::to_string(files.Size) + " " +
           (files.IsAdminRightsRequired ? "true" : "false") + "}";
  }
  out += "] " + record.Path + " " + record.Sha512 + " " + record.ReleaseDate + "}";
  return out;
}

}  // namespace qch::models
