#pragma once
// Copies of files, with a digest of what was written and a filter on the way.
#include <cstdint>
#include <functional>
#include <string>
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
// byte copied, so it describes exactly what the destination holds. No more than `maxBytes` are
// read. Returns the bytes copied.
qc::Result<std::uint64_t> CopyOpenFile(qc::platform::File& source, std::string_view destination, unsigned mode,
                                       qc::platform::Sha512* digest = nullptr,
                                       std::uint64_t maxBytes = UINT64_MAX);
// Rewrites a copy on the way: given each block read, then once more with `end` and no bytes;
// returns what to write.
using CopyFilter = std::function<std::string(std::string_view bytes, bool end)>;

// Streams every byte of `source` (through `filter`, when given) into `out`; the digest sees what
// is written. 110015 on failure. Reads no more than `maxBytes`; returns the bytes read.
qc::Result<std::uint64_t> CopyBytes(qc::platform::File& source, qc::platform::File& out,
                                    qc::platform::Sha512* digest = nullptr, const CopyFilter& filter = {},
                                    std::uint64_t maxBytes = UINT64_MAX);

}  // namespace qch::helpers
