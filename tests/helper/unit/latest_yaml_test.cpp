// The update feed's release manifest: what a real feed writes must read into the record, anything
// of the wrong shape (an error page, a mistyped value) must fail as a whole with a text that names
// the key, and the log form must be exact.
#include "helper/models/latest_yaml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qch::models {
// gtest shows records in failures through this.
void PrintTo(const LatestYaml& record, std::ostream* out) { *out << FormatRecord(record); }
}  // namespace qch::models

namespace {

using qch::models::FormatRecord;
using qch::models::LatestYaml;
using qch::models::ParseLatestYaml;

// Holds '+', '/' and a closing "==", which must pass unquoted through a YAML scalar without
// change.
const std::string kSha = "kX3fQ9m2Lp7vR1tY8wZ0aB4cD6eF5gH+iJ/kL9mN3oP2qR7sT1uV8wX0yZ4aB6cD5eF9gH2iJ7kL3mN1oP8qR0sT==";

// Compares the whole record in each case, so a value that lands in the wrong field, or a default
// that is not empty, 0 or false, fails as surely as a missing one.
TEST(ParseLatestYaml, ReadsManifests) {
  struct Case {
    std::string name;
    std::string text;
    // Filled by position: version, the files, path, sha512 and release date; within a file, url,
    // sha512, size and the admin flag.
    LatestYaml expected;
  };
  // Several cases turn on how a scalar is spelled. "4.10" must stay "4.10", where reading it as a
  // number would give 4.1. An empty value, ~, null, Null and NULL all leave a field at its
  // default, but a quoted "null" is the text itself. Sizes accept hexadecimal and octal, so 0x1F
  // is 31 and 0o17 is 15, and reach both ends of the signed 64-bit range. A list entry whose keys
  // are all in the wrong case still counts as an entry, with default values.
  const std::vector<Case> cases = {
      {"typical feed manifest",
       "version: 4.0.1\n"
       "files:\n"
       "  - url: Quelvar-Connect-Setup-4.0.1.exe\n"
       "    sha512: " + kSha + "\n"
       "    size: 84215712\n"
       "path: Quelvar-Connect-Setup-4.0.1.exe\n"
       "sha512: " + kSha + "\n"
       "releaseDate: '2026-01-02T10:20:30.123Z'\n",
       {"4.0.1", {{"Quelvar-Connect-Setup-4.0.1.exe", kSha, 84215712, false}}, "Quelvar-Connect-Setup-4.0.1.exe", kSha,
        "2026-01-02T10:20:30.123Z"}},
      {"two entries kept in order",
       "version: 4.1.0\n"
       "files:\n"
       "  - url: b.exe\n"
       "    sha512: B==\n"
       "    size: 2\n"
       "    isAdminRightsRequired: true\n"
       "  - url: a.exe\n"
       "    sha512: A==\n"
       "    size: 1\n"
       "    isAdminRightsRequired: false\n",
       {"4.1.0", {{"b.exe", "B==", 2, true}, {"a.exe", "A==", 1, false}}, "", "", ""}},
      // Unknown keys are skipped whatever their value's kind.
      {"unknown keys ignored",
       "version: 1.2.3\n"
       "stagingPercentage: 50\n"
       "releaseNotes: {en: fixes, de: [a, b]}\n"
       "files:\n"
       "  - url: x.exe\n"
       "    blockMapSize: [1, 2]\n"
       "    size: 7\n"
       "? [complex, key]\n"
       ": value\n",
       {"1.2.3", {{"x.exe", "", 7, false}}, "", "", ""}},
      {"missing keys empty", "path: x.exe\n", {"", {}, "x.exe", "", ""}},
      {"null values empty",
       "version:\n"
       "files: ~\n"
       "path: null\n"
       "sha512: Null\n"
       "releaseDate: NULL\n",
       {}},
      {"null values inside an entry empty",
       "files:\n"
       "  - url: ~\n"
       "    size:\n"
       "    isAdminRightsRequired: null\n",
       {"", {{"", "", 0, false}}, "", "", ""}},
      {"empty list", "version: '1'\nfiles: []\n", {"1", {}, "", "", ""}},
      // A text field takes any scalar as written, not as YAML would type it.
      {"scalars taken as written",
       "version: 4.10\n"
       "path: 0x10\n"
       "sha512: \"null\"\n"
       "releaseDate: 2026-01-02T10:20:30.123Z\n",
       {"4.10", {}, "0x10", "null", "2026-01-02T10:20:30.123Z"}},
      {"block scalar text", "version: |-\n  4.0.1\n", {"4.0.1", {}, "", "", ""}},
      {"keys are case-sensitive",
       "Version: 9\n"
       "FILES: [{url: a}]\n"
       "files:\n"
       "  - URL: a.exe\n"
       "    Size: 5\n"
       "    isadminrightsrequired: true\n"
       "Path: p\n",
       {"", {{"", "", 0, false}}, "", "", ""}},
      {"integer and boolean spellings",
       "files:\n"
       "  - {size: 9223372036854775807, isAdminRightsRequired: True}\n"
       "  - {size: -9223372036854775808, isAdminRightsRequired: FALSE}\n"
       "  - {size: +42}\n"
       "  - {size: 0x1F}\n"
       "  - {size: 0o17}\n"
       "  - {size: !!int 3, isAdminRightsRequired: !!bool true}\n",
       {"",
        {{"", "", INT64_MAX, true}, {"", "", INT64_MIN, false}, {"", "", 42, false}, {"", "", 31, false},
         {"", "", 15, false}, {"", "", 3, true}},
        "",
        "",
        ""}},
      {"flow style", "{version: 2.0.0, files: [{url: y.exe, size: 3}], path: y.exe}",
       {"2.0.0", {{"y.exe", "", 3, false}}, "y.exe", "", ""}},
      // What a Windows server or editor may add around the document.
      {"CRLF line ends, BOM, markers and comments",
       "\xEF\xBB\xBF# release manifest\r\n"
       "---\r\n"
       "version: 4.0.2  # patch\r\n"
       "files:\r\n"
       "  - url: z.exe\r\n"
       "    size: 10\r\n"
       "...\r\n",
       {"4.0.2", {{"z.exe", "", 10, false}}, "", "", ""}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto record = ParseLatestYaml(test.text);
    // Stops the test here on failure, because the next line reads the record, which exists only on
    // success.
    ASSERT_TRUE(record.has_value()) << record.error().text;
    EXPECT_EQ(*record, test.expected);
  }
}

// Checks the exact message: the offending value, the kind that was wanted, the key and, inside the
// list, the entry counted from 1. A quoted scalar is marked as written as text, which explains why
// "123" in quotes is refused where a bare 123 is read. Text fields take any scalar, so only a list
// or a mapping can fail them.
TEST(ParseLatestYaml, WrongKindsFailTheWholeManifestAndNameTheKey) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Ends inside the first list item. A line appended with four spaces therefore joins entry 1,
  // while one that begins with "  - " opens entry 2.
  const std::string entry = "version: 4.0.1\nfiles:\n  - url: a.exe\n";
  // The two long sizes lie one step beyond each end of the signed 64-bit range, so they must fail
  // rather than wrap or clamp. 1e3 is refused although its value is whole, and 1 is not taken for
  // a boolean.
  const std::vector<Case> cases = {
      {entry + "    size: abc\n", R"(cannot read "abc" as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: 1.5\n", R"(cannot read "1.5" as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: 1e3\n", R"(cannot read "1e3" as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: 9223372036854775808\n",
       R"(cannot read "9223372036854775808" as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: -9223372036854775809\n",
       R"(cannot read "-9223372036854775809" as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: \"123\"\n",
       R"(cannot read "123" (written as text) as an integer for key "size" in entry 1 of "files")"},
      {entry + "    size: [1]\n", R"(cannot read a list as an integer for key "size" in entry 1 of "files")"},
      {entry + "    isAdminRightsRequired: maybe\n",
       R"(cannot read "maybe" as a boolean for key "isAdminRightsRequired" in entry 1 of "files")"},
      {entry + "    isAdminRightsRequired: 'true'\n",
       R"(cannot read "true" (written as text) as a boolean for key "isAdminRightsRequired" in entry 1 of "files")"},
      {entry + "    isAdminRightsRequired: 1\n",
       R"(cannot read "1" as a boolean for key "isAdminRightsRequired" in entry 1 of "files")"},
      {entry + "    url: {a: b}\n", R"(cannot read a mapping as text for key "url" in entry 1 of "files")"},
      {entry + "  - size: x\n", R"(cannot read "x" as an integer for key "size" in entry 2 of "files")"},
      {"files: \"x\"\n", R"(cannot read "x" as a list for key "files")"},
      {"files: {url: a.exe}\n", R"(cannot read a mapping as a list for key "files")"},
      {"files: [a.exe]\n", R"(cannot read "a.exe" as a mapping for entry 1 of key "files")"},
      {"files:\n  - url: a.exe\n  -\n", R"(cannot read an empty value as a mapping for entry 2 of key "files")"},
      {"files: [[a]]\n", R"(cannot read a list as a mapping for entry 1 of key "files")"},
      {"version: [4, 0]\n", R"(cannot read a list as text for key "version")"},
      {"path: {a: b}\n", R"(cannot read a mapping as text for key "path")"},
      // Valid fields before the bad one do not make a partial record.
      {"version: 1\npath: p\nsha512: s\nreleaseDate: [x]\n", R"(cannot read a list as text for key "releaseDate")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto record = ParseLatestYaml(test.text);
    // The record is formatted only when the assertion fails, which is exactly when there is one to
    // show.
    ASSERT_FALSE(record.has_value()) << FormatRecord(*record);
    EXPECT_EQ(record.error().text, test.error);
  }
}

// An empty text or a lone comment is an error here, not a record of empty fields; a mapping with
// at least one known key, such as a bare path, is enough elsewhere.
TEST(ParseLatestYaml, RootThatIsNotAMappingFails) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The error page shows how a long value is quoted: its line breaks have become spaces, and the
  // text is cut after 60 characters, in the middle of "</head>", with "..." added. Short values
  // such as "latest" appear whole.
  const std::vector<Case> cases = {
      // An error page served in place of the manifest reads in YAML as one long plain scalar.
      {"<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>404 Not Found</h1>\n"
       "</body>\n</html>\n",
       R"(cannot read "<!DOCTYPE html> <html> <head><title>404 Not Found</title></h..." as a mapping for the manifest)"},
      {"- version: 1\n- path: x\n", "cannot read a list as a mapping for the manifest"},
      {"latest", R"(cannot read "latest" as a mapping for the manifest)"},
      {"", "cannot read an empty value as a mapping for the manifest"},
      {"# nothing but a comment\n", "cannot read an empty value as a mapping for the manifest"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto record = ParseLatestYaml(test.text);
    // The message is read below, and that is allowed only when no record came back.
    ASSERT_FALSE(record.has_value()) << FormatRecord(*record);
    EXPECT_EQ(record.error().text, test.error);
  }
}

TEST(ParseLatestYaml, SyntaxErrorsGiveTheParsersText) {
  // The short texts break the syntax in different ways: a list left open, a key indented by three
  // spaces where its neighbour has four, text after a closing quote, and an alias with no anchor.
  // The brackets must come back as an ordinary error too, not end the test program.
  for (const std::string& text : std::vector<std::string>{
           "version: [4.0.1\n",
           "version: 1\n  path: x\n bad\n",
           "files:\n  - url: a\n   size: 1\n",
           "version: 'a' b\n",
           "files: *missing\n",
           // Nesting deep enough to exhaust the stack if the parser had no depth limit.
           std::string(100000, '['),
       }) {
    // Keeps the trace readable, since the last text is 100000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    const auto record = ParseLatestYaml(text);
    ASSERT_FALSE(record.has_value()) << FormatRecord(*record);
    // Only the start is compared; the position and the wording after it are the parser's own.
    EXPECT_TRUE(record.error().text.starts_with("yaml-cpp: error at line ")) << record.error().text;
  }
}

TEST(FormatRecord, PrintsFieldsInOrder) {
  // Empty fields print as nothing but keep their separating spaces, so three spaces follow the
  // "[]" for path, sha512 and release date.
  EXPECT_EQ(FormatRecord({}), "{ []   }");
  EXPECT_EQ(FormatRecord({"4.0.1", {{"x.exe", "AbC=", 123, false}}, "x.exe", "AbC=", "2026-01-02"}),
            "{4.0.1 [{x.exe AbC= 123 false}] x.exe AbC= 2026-01-02}");
  EXPECT_EQ(FormatRecord({"", {{"a", "b", 1, false}, {"c", "d", 2, true}}, "", "", ""}),
            "{ [{a b 1 false} {c d 2 true}]   }");
  // The two spaces before -5 belong to the empty url and sha512, and a negative size keeps its
  // sign.
  EXPECT_EQ(FormatRecord({"v", {{"", "", -5, true}}, "p", "s", "r"}), "{v [{  -5 true}] p s r}");
}

}  // namespace
