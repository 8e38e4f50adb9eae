/*
 * Binds the top-level members of a JSON object to typed fields of the caller, without building a
 * document tree. BindJSONFields rejects blank input, then lets the library's parser drive
 * BindingSax, which tracks the nesting depth and queues the values that fit. Finish runs after the
 * walk: a syntax error leaves every field untouched, while a type mismatch is reported only after
 * the fitting values have been stored. The remaining helpers turn the library's error message and
 * position into the wording callers get.
 */
#include "common/helpers/binding.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base/text.h"

namespace qc::helpers {
namespace {

using SaxBase = nlohmann::json_sax<nlohmann::json>;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Handles one- and two-byte sequences only, which is enough for a single byte read as Latin-1:
// 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// A byte as the error texts show it: 'x', '\n', '\x01'; a high byte reads as a Latin-1 letter.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
      else if ((c >= 0x80 && c < 0xA0) || c == 0xAD) out += fmt::format("\\u{:04x}", c);
      else AppendUtf8(out, c);
  }
  return out + "'";
}

// Empty when the opening mark is missing; runs to the end of the text when only the closing mark
// is.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close) {
  size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = text.find(close, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Maps the parser's name for what it was reading to the phrase that ends the message. A plain
// value, and any name not listed, gets the last phrase.
std::string_view ContextText(std::string_view parser_context) {
  if (parser_context == "object key") return " looking for beginning of object key string";
  if (parser_context == "object separator") return " after object key";
  if (parser_context == "object") return " after object key:value pair";
  if (parser_context == "array") return " after array element";
  return " looking for beginning of value";
}

// First byte of a complete token the parser did not expect; `end` is the offset just past it.
unsigned char TokenStart(std::string_view body, std::string_view token_name, size_t end) {
  if (token_name == "string literal") return '"';
  if (token_name == "true literal") return 't';
  if (token_name == "false literal") return 'f';
  if (token_name == "null literal") return 'n';
  if (token_name == "number literal") {
    size_t start = std::min(end, body.size());
    while (start > 0 && std::string_view("0123456789+-.eE").find(body[start - 1]) != std::string_view::npos) --start;
    return static_cast<unsigned char>(body[start]);
  }
  if (token_name.size() >= 3 && token_name.front() == '\'') return static_cast<unsigned char>(token_name[1]);
  return end > 0 && end <= body.size() ? static_cast<unsigned char>(body[end - 1]) : '?';
}

// Rewords a parse error of the JSON library in the decoder wording our callers expect.
std::string SyntaxErrorText(std::string_view body, size_t position, std::string_view what) {
  // The parser also counts its read of the end of input, so a position beyond the body means the
  // text stopped too early.
  if (position > body.size()) return "unexpected EOF";
  if (what.find(" - ") == std::string_view::npos) {
    // Not a syntax error (a number too large for a double): keep the library's own words.
    size_t bracket = what.find("] ");
    return std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2));
  }
  // The library's message has the form "... while parsing CONTEXT - DETAIL; last read ...", and
  // the next lines cut it at those marks. This ties the function to the library's wording: a
  // changed phrase would fall through to the raw detail at the end.
  const std::string_view context = Between(what, "while parsing ", " - ");
  std::string_view detail = what.substr(what.find(" - ") + 3);
  detail = detail.substr(0, detail.find("; last read"));
  if (detail.starts_with("unexpected end of input")) return "unexpected EOF";

  // Here each token was well formed but in the wrong place. For {"a" 1} the context is "object
  // separator" and the token a number, which gives "invalid character '1' after object key".
  if (detail.starts_with("unexpected ")) {
    std::string_view token = detail.substr(11);
    token = token.substr(0, token.find(';'));
    return "invalid character " + QuoteChar(TokenStart(body, token, position)) + std::string(ContextText(context));
  }

  // The position counts bytes read, so the offending byte is the one before it.
  const size_t bad_at = position == 0 ? 0 : position - 1;
  const unsigned char bad = static_cast<unsigned char>(body[bad_at]);
  const std::string quoted = "invalid character " + QuoteChar(bad);
  if (detail.starts_with("invalid literal")) {
    // Walks back over the letters already accepted to learn which literal was begun. For {"a":tru}
    // the bad byte is '}', the prefix is "tru", and the result names the literal true and expects
    // 'e'.
    size_t start = bad_at;
    while (start > 0 && body[start - 1] >= 'a' && body[start - 1] <= 'z') --start;
    const std::string_view prefix = body.substr(start, bad_at - start);
    for (std::string_view literal : {"true", "false", "null"}) {
      if (!prefix.empty() && prefix.size() < literal.size() && literal.starts_with(prefix)) {
        return fmt::format("{} in literal {} (expecting {})", quoted, literal,
                           QuoteChar(static_cast<unsigned char>(literal[prefix.size()])));
      }
    }
    return quoted + std::string(ContextText(context));
  }
  if (detail.starts_with("invalid string: control character")) return quoted + " in string literal";
  if (detail.starts_with("invalid string: forbidden character after backslash")) return quoted + " in string escape code";
  if (detail.starts_with("invalid string: '\\u'")) return quoted + " in \\u hexadecimal character escape";
  if (detail.find("after '.'") != std::string_view::npos) return quoted + " after decimal point in numeric literal";
  if (detail.find("exponent") != std::string_view::npos) return quoted + " in exponent of numeric literal";
  if (detail.starts_with("invalid number")) return quoted + " in numeric literal";
  return std::string(detail);  // ill-formed UTF-8 or a lone surrogate escape
}

// Collects the top-level object's fields while the parser walks the body; nothing is stored
// into the record until the whole value has parsed.
class BindingSax : public SaxBase {
 public:
  BindingSax(std::string_view body, std::string_view type_name, std::span<const BoundField> fields)
      : body_(body), type_name_(type_name), fields_(fields) {
    // Field errors use the name after the last dot, while top-level errors use the full type name.
    size_t dot = type_name.rfind('.');
    struct_name_ = dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
  }

  bool null() override { return Scalar(Value{std::monostate{}}, "null"); }
  bool boolean(bool value) override { return Scalar(Value{value}, "bool"); }
  bool number_integer(number_integer_t value) override {
    return Scalar(Value{static_cast<int64_t>(value)}, "number", std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports non-negative integers as unsigned, so those that fit are converted here.
    // Larger ones are kept as NotAnInt64 to be reported as a mismatch rather than wrapped to a
    // negative value.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Scalar(Value{static_cast<int64_t>(value)}, "number", std::to_string(value));
    }
    return Scalar(Value{NotAnInt64{}}, "number", std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    // Any number written with a fraction or exponent is refused for an integer field, even 1.0;
    // the literal is kept so that the message shows it as written.
    return Scalar(Value{NotAnInt64{}}, "number", literal);
  }
  bool string(string_t& value) override { return Scalar(Value{std::move(value)}, "string"); }
  bool binary(binary_t&) override { return true; }  // never produced by JSON text

  bool start_object(std::size_t) override { return Container("object"); }
  bool start_array(std::size_t) override { return Container("array"); }
  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }

  bool key(string_t& name) override {
    // Only keys of the outermost object select a field. Keys of nested objects leave current_
    // alone, and their values are ignored because of the depth.
    if (depth_ == 1) current_ = FindField(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    syntax_error_ = SyntaxErrorText(body_, position, error.what());
    // Returning false stops the parse. The other callbacks return true even on a mismatch, so a
    // later syntax error is still found and takes precedence.
    return false;
  }

  Status Finish() {
    if (syntax_error_) return Fail(*syntax_error_);
    // Values are stored in the order they arrived, so the last of duplicate keys wins, unless it
    // is null or does not fit.
    for (auto& [field, value] : pending_) Store(*field, std::move(value));
    if (type_error_) return Fail(*type_error_);
    return {};
  }

 private:
  struct NotAnInt64 {};  // a number that only fits a float
  using Value = std::variant<std::monostate, bool, int64_t, NotAnInt64, std::string>;

  // An exact match is sought over all fields before case is ignored, so fields differing only in
  // case each get their own key. An unknown key gives null, and its value is skipped.
  const BoundField* FindField(std::string_view name) const {
    for (const auto& field : fields_) {
      if (field.key == name) return &field;
    }
    for (const auto& field : fields_) {
      if (text::EqualFold(field.key, name)) return &field;
    }
    return nullptr;
  }

  // A top-level null is accepted and changes nothing; any other bare scalar is a mismatch.
  bool Scalar(Value value, std::string_view kind, const std::string& literal = {}) {
    if (depth_ == 0) {
      if (kind != "null") TopLevelMismatch(kind);
    } else if (depth_ == 1 && current_ != nullptr) {
      Assign(*current_, std::move(value), kind, literal);
    }
    return true;
  }

  bool Container(std::string_view kind) {
    if (depth_ == 0 && kind != "object") TopLevelMismatch(kind);
    // No field takes an object or array, so one found as a field's value is a mismatch. This must
    // be tested before the depth grows, while current_ still refers to the enclosing key.
    if (depth_ == 1 && current_ != nullptr) FieldMismatch(*current_, kind);
    ++depth_;
    return true;
  }

  bool Leave() {
    --depth_;
    return true;
  }

  void Assign(const BoundField& field, Value value, std::string_view kind, const std::string& literal) {
    if (std::holds_alternative<std::monostate>(value)) return;  // null leaves the field as it is
    // The type of the target pointer decides which alternative is accepted, with no conversion:
    // the string "1" does not fit an integer field, nor does 1 fit a bool.
    const bool fits = std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, std::string>) return std::holds_alternative<std::string>(value);
          else if constexpr (std::is_same_v<Target, bool>) return std::holds_alternative<bool>(value);
          else return std::holds_alternative<int64_t>(value);
        },
        field.target);
    if (fits) {
      pending_.emplace_back(&field, std::move(value));
      return;
    }
    // An integer field names the number it could not take.
    const bool int_field = std::holds_alternative<int64_t*>(field.target);
    // For an int64 field, 1.5 is reported as "number 1.5"; a string or bool field given the same
    // value says just "number".
    FieldMismatch(field, int_field && kind == "number" ? "number " + literal : std::string(kind));
  }

  static std::string_view TypeOf(const BoundField& field) {
    if (std::holds_alternative<std::string*>(field.target)) return "string";
    if (std::holds_alternative<bool*>(field.target)) return "bool";
    return "int64";
  }

  void FieldMismatch(const BoundField& field, std::string_view kind) {
    // The first mismatch is the one reported; later ones do not overwrite it.
    if (type_error_) return;
    type_error_ = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, struct_name_,
                              field.key, TypeOf(field));
  }

  void TopLevelMismatch(std::string_view kind) {
    if (type_error_) return;
    type_error_ = fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, type_name_);
  }

  // Assign has already matched the alternative to the target, so std::get finds the type it asks
  // for.
  static void Store(const BoundField& field, Value value) {
    std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          *target = std::get<Target>(std::move(value));
        },
        field.target);
  }

  std::string_view body_;
  std::string_view type_name_;
  std::string_view struct_name_;
  std::span<const BoundField> fields_;
  int depth_ = 0;
  const BoundField* current_ = nullptr;
  // Points into the caller's field list, which must therefore stay in place until Finish has run.
  std::vector<std::pair<const BoundField*, Value>> pending_;
  std::optional<std::string> type_error_;
  std::optional<std::string> syntax_error_;
};

}  // namespace

// Parses one value from the body and fills the fields whose keys appear in it; fields without a
// key keep what they held.
Status BindJSONFields(std::string_view body, std::string_view type_name, std::span<const BoundField> fields) {
  bool blank = true;
  for (char c : body) {
    if (!IsJsonSpace(c)) {
      blank = false;
      break;
    }
  }
  // Empty or all-space input gets its own short text, distinct from "unexpected EOF" for a value
  // that breaks off.
  if (blank) return Fail("EOF");
  // The JSON library would skip a byte-order mark; a JSON body must not start with one.
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("invalid character " + QuoteChar(0xEF) + " looking for beginning of value");

  BindingSax sax(body, type_name, fields);
  try {
    // Not strict: parsing ends after the first complete value, so whatever follows it is not
    // examined. The returned flag can be ignored because a failure is already recorded in the
    // handler.
    nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(e.what());  // the parser reports through parse_error; this is a last resort
  }
  return sax.Finish();
}

}  // namespace qc::helpers
