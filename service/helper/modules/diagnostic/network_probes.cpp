// Both probes are bounded in time, so an echo service or a connection service that never
// answers cannot hold the bundle.
#include "helper/modules/diagnostic/network_probes.h"

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/http_client.h"
#include "helper/config/endpoint/endpoint.h"
#include "helper/modules/diagnostic/ip_text.h"

namespace qch::modules {

using qc::helpers::logger;

namespace {

qc::platform::HttpOptions ProbeOptions() {
  return {.connect_timeout = endpoint::ProbeConnectTimeout,
          .total_timeout = endpoint::ProbeTotalTimeout,
          .max_body_bytes = endpoint::ProbeMaxBytes};
}

}  // namespace

qc::Result<std::string> GetPublicIP() {
  auto answer = qc::platform::HttpGet(endpoint::PublicIpURL, ProbeOptions());
  if (!answer) {
    logger().Error("110016", answer.error().text);
    return qc::Fail(answer.error());
  }
  // Whatever else comes back (a portal's page, an error text) would land in the summary as the
  // address.
  const std::string address(qc::text::Trim(answer->body));
  std::string problem;
  if (answer->status != 200) problem = "unexpected answer " + answer->StatusText();
  else if (!IsIPAddressText(address)) problem = "the answer is no IP address: " + qc::text::Quote(address.substr(0, 64));
  if (!problem.empty()) {
    const qc::Error error = qc::platform::RequestError("GET", endpoint::PublicIpURL, problem);
    logger().Error("110017", error.text);
    return qc::Fail(error);
  }
  return address;
}

bool CanAccessURL(std::string_view url) {
  auto answer = qc::platform::HttpGet(url, ProbeOptions());
  if (!answer) {
    logger().Error("110018", answer.error().text);
    return false;
  }
  return answer->status == 200;
}

}  // namespace qch::modules
