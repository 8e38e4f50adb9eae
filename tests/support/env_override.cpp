/*
 * Copies a variable's old value before changing it, since getenv's pointer may not survive the
 * change; an empty old_ means it was unset.
 */
#include "support/env_override.h"

#include <cstdlib>

#include "support/os.h"

namespace qc::testing {

EnvOverride::EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) os::SetVariable(name, *value);
  else os::UnsetVariable(name);
}

EnvOverride::~EnvOverride() {
  if (old_) os::SetVariable(name_, *old_);
  else os::UnsetVariable(name_);
}

}  // namespace qc::testing
