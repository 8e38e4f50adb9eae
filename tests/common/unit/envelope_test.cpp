/*
 * Checks the exact JSON text that clients receive: a response model is turned into JSON, encoded
 * and compared byte for byte, so key order and escaping count as much as the values. The last test
 * goes through the response builder instead and looks at status, header and body.
 */
#include <gtest/gtest.h>

#include "common/base/json.h"
#include "common/http/envelope.h"
#include "common/models/response.h"

using qc::helpers::EncodeJSON;
using qc::helpers::Json;

// Absent results are still written, as null, so the key is there in every case.
TEST(Envelope, WireFormWithNullResults) {
  qc::models::Response r{true, {"20000", "Welcome to Connect Service(4.0.0)"}, std::nullopt};
  EXPECT_EQ(EncodeJSON(qc::models::ToJson(r)),
            R"j({"status":true,"message":{"code":"20000","description":"Welcome to Connect Service(4.0.0)"},"results":null})j");
}

// U+2028 and U+2029 are escaped, while the two bytes of U+00E9 pass through unchanged.
TEST(Envelope, EscapesHtmlAndLineSeparatorsButKeepsOtherUnicode) {
  qc::models::Response r{false, {"1", "<b>&\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9\"\n"}, std::nullopt};
  EXPECT_EQ(EncodeJSON(qc::models::ToJson(r)),
            "{\"status\":false,\"message\":{\"code\":\"1\",\"description\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029 "
            "\xC3\xA9\\\"\\n\"},\"results\":null}");
}

TEST(Envelope, MapsInByteOrderRecordsInFieldOrder) {
  // This type sorts its keys, capitals first, so "Zeta" moves ahead of "device_model". The record
  // below keeps insertion order: "state" stays before "local_ip".
  nlohmann::json map = {{"os_type", "Windows"}, {"Zeta", 1}, {"device_model", "X"}, {"mac", ""}};
  Json record = Json::object();
  record["state"] = "DISCONNECTED";
  record["local_ip"] = nullptr;
  qc::models::Response r{true, {"50002", "ok"}, Json::object({{"map", Json(map)}, {"record", record}})};
  EXPECT_EQ(EncodeJSON(qc::models::ToJson(r)),
            R"({"status":true,"message":{"code":"50002","description":"ok"},"results":{"map":{"Zeta":1,"device_model":"X","mac":"","os_type":"Windows"},"record":{"state":"DISCONNECTED","local_ip":null}}})");
}

TEST(Envelope, ResponseBuilderSetsStatusTypeAndBody) {
  qc::http::Context c(qc::http::Request{});
  qc::http::ResponseBuilder(c, 400, false, {"60001", "Connection Information is invalid."});
  EXPECT_EQ(c.response().status, 400);
  EXPECT_EQ(c.response().headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(c.response().body,
            R"({"status":false,"message":{"code":"60001","description":"Connection Information is invalid."},"results":null})");

  // A content type set beforehand is kept, not replaced by the JSON default.
  qc::http::Context typed(qc::http::Request{});
  typed.response().headers.Set("Content-Type", "text/x-own");
  qc::http::ResponseBuilder(typed, 200, true, {"1", "x"});
  EXPECT_EQ(typed.response().headers.Get("Content-Type"), "text/x-own");
}
