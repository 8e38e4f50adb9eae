#include "helper/helpers/utils.h"

#include <fmt/format.h>

#include <vector>

#include "common/helpers/log.h"

namespace qch::helpers {

using qc::helpers::logger;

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
                        qc::platform::Sha512* digest) {
  auto out = qc::platform::OpenForWriting(destination, {.mode = mode});
  if (!out) {
    logger().Error("110014", out.error().text);
    return qc::Fail(out.error());
  }
  logger().Info(fmt::format("File from {} copied to {}", source.Path(), destination));
  const auto failed = [](const qc::Error& error) {
    logger().Error("110015", error.text);
    return qc::Fail(error);
  };
  std::vector<char> block(qc::platform::HashBlockSize);
  std::uint64_t total = 0;
  for (;;) {
    auto n = source.Read(block);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    const std::string_view bytes(block.data(), *n);
    if (digest) {
      if (auto fed = digest->Update(bytes); !fed) return failed(fed.error());
    }
    if (auto written = out->WriteAll(bytes); !written) return failed(written.error());
    total += *n;
  }
  (void)out->Close();
  return total;
}

}  // namespace qch::helpers
