#pragma once
// Where the build put the things tests run: the runtime folder, the stand-ins and the fakes.
#include <string>

namespace qc::testing {

inline std::string RuntimeDir() { return QUELVAR_RUNTIME_DIR; }
inline std::string StandinDir() { return QUELVAR_STANDIN_DIR; }
inline std::string FakePowershellDir() { return QUELVAR_FAKE_PS_DIR; }
inline std::string ServiceExecutable() { return RuntimeDir() + "/quelvar-connect-service"; }

}  // namespace qc::testing
