#pragma once
// File helpers of the helper service, shared by the updater and the diagnostic bundle.
#include <cstdint>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"
#include "common/platform/sha512.h"

namespace qch::helpers {

// Copies `source` to `destination`, created or emptied (0666). Each failure is logged under its
// code: 110013 opening the source, 110014 the destination, 110015 copying; the partly written
// destination stays.
qc::Status CopyFile(std::string_view source, std::string_view destination);

// The same from a source the caller has opened (a file in a user's folder, opened without
// following links), into a destination created with `mode`. `digest`, when given, is fed every
// byte copied, so it describes exactly what the destination holds. Returns the bytes copied.
qc::Result<std::uint64_t> CopyOpenFile(qc::platform::File& source, std::string_view destination, unsigned mode,
                        qc::platform::Sha512* digest = nullptr);

}  // namespace qch::helpers
