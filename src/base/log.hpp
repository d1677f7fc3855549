#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace mp {

// One line on standard error: "2006/01/02 15:04:05 message", local time.
void logLine(std::string_view message);

// Logs "what: reason" for an exception that ended a task; nothing for none.
void logException(std::string_view what, std::exception_ptr e);

// Completion of a detached task: an exception escaping the task is logged
// and goes no further, so one connection, request or background job never
// takes the process down.
inline auto logFailure(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) { logException(what, e); };
}

}  // namespace mp
