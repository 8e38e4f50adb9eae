/*
 * Answers a state request with status 200 and the current connection state, converted to JSON on
 * each call.
 */
#include "contollers/vpn/vpn.h"

#include "helpers/response.h"
#include "modules/state/state.h"

namespace qcs::controllers::vpn {

void GetState(qc::http::Context& c) {
  qc::helpers::ResponseBuilder(c, 200, true, {"50003", "State process has been successful."},
                               models::ToJson(modules::CurrentState()));
}

}  // namespace qcs::controllers::vpn
