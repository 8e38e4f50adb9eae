#include "support/env_override.h"

#include <cstdlib>

namespace qc::testing {

EnvOverride::EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

EnvOverride::~EnvOverride() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

}  // namespace qc::testing
