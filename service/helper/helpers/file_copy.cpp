#include "helper/helpers/file_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "common/helpers/log.h"

namespace qch::helpers {

using qc::helpers::logger;

namespace {

// The destination is open: say so before the first byte, as a partial copy may follow.
qc::Result<std::uint64_t> CopyToOpened(qc::platform::File& source, qc::Result<qc::platform::File> out,
                                       std::string_view destination, qc::platform::Sha512* digest,
                                       const CopyFilter& filter = {}, std::uint64_t maxBytes = UINT64_MAX) {
  if (!out) {
    logger().Error("110014", out.error().text);
    return qc::Fail(out.error());
  }
  logger().Info(fmt::format("File from {} copied to {}", source.Path(), destination));
  auto copied = CopyBytes(source, *out, digest, filter, maxBytes);
  (void)out->Close();
  return copied;
}

}  // namespace

qc::Status CopyFile(std::string_view source, std::string_view destination) {
  auto in = qc::platform::OpenForReading(source);
  if (!in) {
    logger().Error("110013", in.error().text);
    return qc::Fail(in.error());
  }
  auto copied = CopyOpenFile(*in, destination, 0666);
  if (!copied) return qc::Fail(copied.error());
  return {};
}

qc::Result<std::uint64_t> CopyOpenFile(qc::platform::File& source, std::string_view destination, unsigned mode,
                                       qc::platform::Sha512* digest, std::uint64_t maxBytes) {
  return CopyToOpened(source, qc::platform::OpenForWriting(destination, {.mode = mode}), destination, digest, {},
                      maxBytes);
}

qc::Result<std::uint64_t> CopyBytes(qc::platform::File& source, qc::platform::File& out,
                                    qc::platform::Sha512* digest, const CopyFilter& filter, std::uint64_t maxBytes) {
  const auto failed = [](const qc::Error& error) {
    logger().Error("110015", error.text);
    return qc::Fail(error);
  };
  const auto put = [&](std::string_view bytes) -> qc::Status {
    if (digest) {
      if (auto fed = digest->Update(bytes); !fed) return fed;
    }
    return out.WriteAll(bytes);
  };
  std::vector<char> block(qc::platform::HashBlockSize);
  std::uint64_t total = 0;
  for (;;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), maxBytes - total));
    auto n = want == 0 ? qc::Result<std::size_t>(0) : source.Read(std::span<char>(block.data(), want));
    if (!n) return failed(n.error());
    const std::string_view bytes(block.data(), *n);
    const bool end = *n == 0;
    if (end && !filter) break;
    auto written = filter ? put(filter(bytes, end)) : put(bytes);
    if (!written) return failed(written.error());
    if (end) break;
    total += *n;
  }
  return total;
}

}  // namespace qch::helpers
