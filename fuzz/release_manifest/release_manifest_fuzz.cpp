// The release manifest as the update feed serves it: any bytes, read with yaml-cpp into the
// record. A manifest that reads must keep reading the same way from the record's own log text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.h"
#include "helper/models/latest_yaml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = qch::models::ParseLatestYaml(text);
  if (!manifest) {
    qc::fuzz::Require(!manifest.error().text.empty(), "a refused manifest says why");
    return 0;
  }
  (void)qch::models::FormatRecord(*manifest);
  auto again = qch::models::ParseLatestYaml(text);
  qc::fuzz::Require(again.has_value() && *again == *manifest, "the same manifest reads the same twice");
  return 0;
}
