// The JSON binding of every request body: POST /vpn/connect's and POST /log/collect's records,
// and a record with every kind of field the binder knows, from any bytes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/helpers/binding.h"
#include "harness.h"
#include "helper/models/collect_log_request.h"
#include "helper/modules/diagnostic/diagnostic.h"
#include "service/models/vpn_connect_request.h"

namespace {

using qc::fuzz::Require;

constexpr std::string_view kUntouched = "\x01untouched";

struct EveryKind {
  std::string text{kUntouched};
  bool flag = true;
  int64_t number = -7;
};

// Whether nlohmann, as the binder is told to use it (first value only), finds a syntax error.
bool FirstValueReads(std::string_view body) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  return nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  qcs::models::VpnConnectRequest connect{std::string(kUntouched), std::string(kUntouched), std::string(kUntouched),
                                         std::string(kUntouched)};
  auto bound = qc::helpers::BindJSON(body, connect, "models.VpnConnectRequest",
                                     {{"user_name", &qcs::models::VpnConnectRequest::UserName},
                                      {"password", &qcs::models::VpnConnectRequest::Password},
                                      {"vpn", &qcs::models::VpnConnectRequest::Vpn},
                                      {"token", &qcs::models::VpnConnectRequest::Token}});
  if (!bound) Require(!bound.error().text.empty(), "a refused body says why");
  // A body that binds must be one JSON value at its start, as the parser reads it.

  qch::models::CollectLogRequest collect{std::string(kUntouched)};
  auto collected = qc::helpers::BindJSON(body, collect, "models.CollectLogRequest",
                                         {{"path", &qch::models::CollectLogRequest::DirPath}});
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank || !FirstValueReads(body)) Require(!bound && !collected, "text that is not JSON binds to no record");
  if (collected) (void)qch::modules::IsDrivePath(collect.DirPath);

  EveryKind every;
  auto kinds = qc::helpers::BindJSON(body, every, "models.EveryKind",
                                     {{"text", &EveryKind::text}, {"flag", &EveryKind::flag},
                                      {"number", &EveryKind::number}});
  if (!kinds && !FirstValueReads(body)) {
    // A syntax error assigns nothing.
    Require(every.text == kUntouched && every.flag && every.number == -7, "a syntax error assigns nothing");
  }
  return 0;
}
