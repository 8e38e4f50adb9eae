#pragma once
// POST /update-app: installs the release the desktop UI downloaded.
#include "common/http/http.h"

namespace qch::controllers::updater {

void UpdateNewVersion(qc::http::Context& c);

}  // namespace qch::controllers::updater
