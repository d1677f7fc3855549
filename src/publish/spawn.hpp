#pragma once
// Completion of a detached task: an exception escaping a task is logged and
// goes no further, so one connection or request never takes the process down.
#include <exception>
#include <string>

#include "base/log.hpp"

namespace mp::publish {

inline auto logFailure(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logLine(std::string(what) + ": " + ex.what());
    } catch (...) {
      logLine(std::string(what) + ": unknown failure");
    }
  };
}

}  // namespace mp::publish
