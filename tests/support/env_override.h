#pragma once
// Sets (or, with nullopt, removes) one environment variable for the life of the object and
// restores what was there before.
#include <optional>
#include <string>

namespace qc::testing {

class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qc::testing
