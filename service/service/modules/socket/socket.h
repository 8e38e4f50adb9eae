#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace qcs::modules {

// How long the writes of one message may take before a client that has not taken it is dropped.
inline constexpr std::chrono::milliseconds ClientWriteLimit{3000};

// The wire form of one message: the text as a JSON string, then a newline.
std::string WireMessage(std::string_view text);

// Background task: hands every text on BroadcastChannel to every connected client.
[[noreturn]] void MessageHandler();

}  // namespace qcs::modules
