/*
 * Checks how a JSON body is bound to a C++ record through a table that pairs keys with members.
 * Each test hands body text to BindJSON and compares either the filled members or the exact error
 * text, whose wording follows Go's encoding/json. The cases separate three outcomes: a body that
 * binds, one with broken syntax, which changes nothing in the record, and one with a wrong type,
 * which reports an error yet still fills the other members. Most tests share one record and table
 * through a small wrapper; the last passes its table inline.
 */
#include "common/helpers/binding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qc::helpers {
namespace {

// The initial values matter: a key that is absent or null leaves its member as it was, so the
// tests expect "", false and 0 there.
struct VpnConnectRequest {
  std::string user_name;
  std::string password;
  bool remember = false;
  int64_t retries = 0;
};

// The key given here is also the one that error texts name, whatever case the body used.
constexpr std::array<JsonField<VpnConnectRequest>, 4> kFields{{
    {"user_name", &VpnConnectRequest::user_name},
    {"password", &VpnConnectRequest::password},
    {"remember", &VpnConnectRequest::remember},
    {"retries", &VpnConnectRequest::retries},
}};

// The dotted name appears in full when the body as a whole has the wrong type; errors about a
// field use just the part after the dot.
Status Bind(std::string_view body, VpnConnectRequest& out) {
  return BindJSON(body, out, "models.VpnConnectRequest", kFields);
}

// Covers bodies that must bind, including odd ones: text after the first value is ignored, a
// repeated key takes its last value, and keys inside nested objects or lists do not count.
TEST(BindJSON, FillsFieldsByKeyWithCaseInsensitiveFallback) {
  struct Case {
    std::string body;
    std::string user_name;
    bool remember;
    int64_t retries;
  };
  // For {"user_name":"first"}{"user_name":"second"} reading stops at the end of the first object,
  // so the result is "first". A bare null binds successfully and changes nothing.
  for (const auto& test : std::vector<Case>{
           {R"({"user_name":"alice","remember":true,"retries":3})", "alice", true, 3},
           {R"({"USER_NAME":"bob"})", "bob", false, 0},
           {R"({"User_Name":"carol","Retries":-2})", "carol", false, -2},
           {R"( {"user_name":"dave"} trailing garbage {)", "dave", false, 0},
           {R"({"user_name":"first"}{"user_name":"second"})", "first", false, 0},
           {R"({"user_name":"a","user_name":"later wins"})", "later wins", false, 0},
           {R"({"other":{"user_name":"nested"},"list":[1,{"user_name":"x"}],"user_name":"top"})", "top", false, 0},
           {R"({"user_name":null,"remember":null,"retries":null})", "", false, 0},
           {R"({})", "", false, 0},
           {"null", "", false, 0},
           {"\n{\"user_name\":\"\\u003cb\\u003e & \xC3\xBC\"}", "<b> & \xC3\xBC", false, 0}}) {
    // A fresh record for each body, since a member that is not set keeps its old value.
    VpnConnectRequest out;
    auto status = Bind(test.body, out);
    ASSERT_TRUE(status.has_value()) << test.body << ": " << status.error().text;
    EXPECT_EQ(out.user_name, test.user_name) << test.body;
    EXPECT_EQ(out.remember, test.remember) << test.body;
    EXPECT_EQ(out.retries, test.retries) << test.body;
    // No body here has a password key, so a value would mean that another key was matched to it.
    EXPECT_EQ(out.password, "") << test.body;
  }
}

// Blank input gives "EOF", while input that stops inside a value gives "unexpected EOF". Otherwise
// the text names the first character that does not fit and the place where it was found.
TEST(BindJSON, MalformedBodiesGiveDecoderErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A byte order mark is not skipped. Its first byte, 0xEF, is reported as the character U+00EF,
  // which is C3 AF in UTF-8. White space counts as well: in "nul " the blank is the character that
  // breaks the literal.
  for (const auto& test : std::vector<Case>{
           {"", "EOF"},
           {" \r\n\t ", "EOF"},
           {"x", "invalid character 'x' looking for beginning of value"},
           {"  <html>", "invalid character '<' looking for beginning of value"},
           {"{", "unexpected EOF"},
           {R"({"user_name":)", "unexpected EOF"},
           {R"({"user_name":"ali)", "unexpected EOF"},
           {"tru", "unexpected EOF"},
           {R"({"user_name" "x"})", "invalid character '\"' after object key"},
           {R"({"user_name":"a" "b"})", "invalid character '\"' after object key:value pair"},
           {R"({"retries":1 2})", "invalid character '2' after object key:value pair"},
           {"{1:2}", "invalid character '1' looking for beginning of object key string"},
           {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
           {"[1 2]", "invalid character '2' after array element"},
           {"[1,]", "invalid character ']' looking for beginning of value"},
           {R"({"a":tx})", "invalid character 'x' in literal true (expecting 'r')"},
           {R"({"a":nul })", "invalid character ' ' in literal null (expecting 'l')"},
           {"\"a\nb\"", "invalid character '\\n' in string literal"},
           {R"("a\x")", "invalid character 'x' in string escape code"},
           {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
           {R"({"a":-x})", "invalid character 'x' in numeric literal"},
           {R"({"a":1.x})", "invalid character 'x' after decimal point in numeric literal"},
           {R"({"a":1ex})", "invalid character 'x' in exponent of numeric literal"},
           {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"}}) {
    VpnConnectRequest out;
    auto status = Bind(test.body, out);
    ASSERT_FALSE(status.has_value()) << test.body;
    EXPECT_EQ(status.error().text, test.error) << test.body;
  }
}

// The body is valid JSON here, but a value does not fit its member, or the body is no object at
// all.
TEST(BindJSON, WrongTypesNameTheFieldOrTheRecord) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The digits are quoted only when a number meets an integer member it cannot fit: 1.5 has a
  // fraction, and 9223372036854775808 is one above the int64 maximum. A number sent to a string
  // member is called just "number".
  for (const auto& test : std::vector<Case>{
           {R"({"user_name":5})",
            "json: cannot unmarshal number into Go struct field VpnConnectRequest.user_name of type string"},
           {R"({"USER_NAME":true})",
            "json: cannot unmarshal bool into Go struct field VpnConnectRequest.user_name of type string"},
           {R"({"user_name":{"a":1}})",
            "json: cannot unmarshal object into Go struct field VpnConnectRequest.user_name of type string"},
           {R"({"user_name":["a"]})",
            "json: cannot unmarshal array into Go struct field VpnConnectRequest.user_name of type string"},
           {R"({"remember":"yes"})",
            "json: cannot unmarshal string into Go struct field VpnConnectRequest.remember of type bool"},
           {R"({"retries":1.5})",
            "json: cannot unmarshal number 1.5 into Go struct field VpnConnectRequest.retries of type int64"},
           {R"({"retries":9223372036854775808})",
            "json: cannot unmarshal number 9223372036854775808 into Go struct field VpnConnectRequest.retries of type "
            "int64"},
           {R"({"retries":"3"})",
            "json: cannot unmarshal string into Go struct field VpnConnectRequest.retries of type int64"},
           {"[]", "json: cannot unmarshal array into Go value of type models.VpnConnectRequest"},
           {R"("text")", "json: cannot unmarshal string into Go value of type models.VpnConnectRequest"},
           {"12", "json: cannot unmarshal number into Go value of type models.VpnConnectRequest"},
           {"false", "json: cannot unmarshal bool into Go value of type models.VpnConnectRequest"}}) {
    VpnConnectRequest out;
    auto status = Bind(test.body, out);
    ASSERT_FALSE(status.has_value()) << test.body;
    EXPECT_EQ(status.error().text, test.error) << test.body;
  }
}

TEST(BindJSON, TypeErrorStillFillsOtherFieldsButSyntaxErrorFillsNone) {
  VpnConnectRequest typed;
  // Two values are wrong, user_name and retries. Binding goes on past both, so password and
  // remember are filled, but the error is that of the first.
  auto status = Bind(R"({"user_name":5,"password":"secret","retries":2.5,"remember":true})", typed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text,
            "json: cannot unmarshal number into Go struct field VpnConnectRequest.user_name of type string")
      << "the first error is reported";
  EXPECT_EQ(typed.password, "secret");
  EXPECT_TRUE(typed.remember);
  EXPECT_EQ(typed.user_name, "");

  VpnConnectRequest broken;
  // Both pairs are complete before the input breaks off, yet neither may reach the record: syntax
  // is settled before any member is set.
  EXPECT_FALSE(Bind(R"({"user_name":"alice","password":"secret",)", broken).has_value());
  EXPECT_EQ(broken.user_name, "");
  EXPECT_EQ(broken.password, "");
}

TEST(BindJSON, InlineTableWorksOnAnyRecord) {
  struct CollectRequest {
    std::string path;
  } out;
  // The raw literal holds doubled backslashes, which JSON decodes to single ones. "Path" also
  // finds the key "path" without regard to case.
  ASSERT_TRUE(BindJSON(R"({"Path":"C:\\Users\\a"})", out, "models.CollectRequest", {{"path", &CollectRequest::path}}));
  EXPECT_EQ(out.path, "C:\\Users\\a");
}

}  // namespace
}  // namespace qc::helpers
