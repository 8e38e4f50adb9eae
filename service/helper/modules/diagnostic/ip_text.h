#pragma once
// Whether a text is an IP address as people write them: "203.0.113.7", "2001:db8::1",
// "::ffff:192.0.2.1". No zone, prefix or port.
#include <string_view>

namespace qch::modules {

bool IsIPAddressText(std::string_view text);

}  // namespace qch::modules
