#pragma once
// JSON request binding: one JSON value from a request body into a plain record, described by a
// small table of JSON keys and members. Error texts follow the wording the desktop UI and the
// logs already know ("EOF", "unexpected EOF", "invalid character 'x' looking for beginning of
// value", "json: cannot unmarshal number into Go struct field R.key of type string").
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base/error.h"

namespace qc::helpers {

template <class Record>
struct JsonField {
  std::string_view key;
  std::variant<std::string Record::*, bool Record::*, int64_t Record::*> member;
};

struct BoundField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*> target;
};

// `type_name` is the record's qualified name as it appears in errors ("models.VpnConnectRequest");
// field errors use the part after the last dot. Keys match exactly first, otherwise without regard
// to letter case; unknown keys are ignored; missing keys and null values leave fields as they are.
// Only the first JSON value is read. On a syntax error nothing is assigned; on a type error the
// other fields are still assigned and the first error is returned.
Status BindJSONFields(std::string_view body, std::string_view type_name, std::span<const BoundField> fields);

template <class Record>
Status BindJSON(std::string_view body, Record& record, std::string_view type_name,
                std::span<const JsonField<std::type_identity_t<Record>>> table) {
  std::vector<BoundField> fields;
  fields.reserve(table.size());
  for (const auto& entry : table) {
    std::visit([&](auto member) { fields.push_back({entry.key, &(record.*member)}); }, entry.member);
  }
  return BindJSONFields(body, type_name, fields);
}

template <class Record>
Status BindJSON(std::string_view body, Record& record, std::string_view type_name,
                std::initializer_list<JsonField<std::type_identity_t<Record>>> table) {
  return BindJSON(body, record, type_name, std::span(table.begin(), table.size()));
}

}  // namespace qc::helpers
