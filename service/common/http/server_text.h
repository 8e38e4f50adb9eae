#pragma once
// Texts both halves of the server (HTTP and WebSocket) put into errors and headers.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace qc::http::detail {

inline constexpr std::string_view kClosedText = "use of closed network connection";

// Error texts start in lower case, like the rest of the system's messages.
std::string ErrorText(const boost::system::error_code& ec);

// Header values go out on one line whatever a handler put into them.
std::string OneLine(std::string_view value);
void AppendOneLine(std::string& out, std::string_view value);

// A header name that can go on the wire as it is.
bool IsTokenName(std::string_view name);

}  // namespace qc::http::detail
