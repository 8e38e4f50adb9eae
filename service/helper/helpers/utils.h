#pragma once
// File and network helpers of the helper service, shared by the updater and the diagnostic bundle.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/files.h"
#include "common/platform/sha512.h"
#include "helper/helpers/staging.h"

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

// "1023 B", "1.5 KB", "1024.0 KB" (the unit is chosen before rounding), up to "16.0 EB".
std::string ByteSize(std::uint64_t bytes);

// The machine's public address as the echo service (a build setting) sees it. Only a 200 answer
// whose trimmed body is an IP address counts; 110016 when no answer came, 110017 for an answer
// that is none. Bounded in time.
qc::Result<std::string> GetPublicIP();
// A GET of `url` answered 200 (bounded in time). 110018 when no answer came.
bool CanAccessURL(std::string_view url);

// The desktop UI's log folder, inside the roaming product folder:
// "<home>\AppData\Roaming\Quelvar Connect\logs".
inline constexpr std::string_view ElectronLogFolderName = "logs";
std::string GetElectronLogDirectory();

// Whether two account names (without a domain) name the same account: Windows ignores letter
// case in them, POSIX does not.
bool SameAccountName(std::string_view a, std::string_view b);

}  // namespace qch::helpers
