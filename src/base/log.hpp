#pragma once
#include <string_view>

namespace mp {

// One line on standard error: "2006/01/02 15:04:05 message", local time.
void logLine(std::string_view message);

}  // namespace mp
