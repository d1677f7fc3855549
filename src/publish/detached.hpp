#pragma once
// The lightest coroutine that can move a connection's bytes: started at once,
// awaited by nobody, its frame freed when it returns. Its waits are a handle
// left with its connection, resumed straight from the loop's poller, so an
// idle direction costs one small frame, rather than the several frames an
// awaitable task and its spawn entry carry. That is what keeps thousands of
// idle forwarded connections cheap.
#include <coroutine>
#include <exception>

#include "base/log.hpp"

namespace mp::publish {

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      // Only allocation can fail in here; losing one connection is enough.
      logLine("forward: unexpected failure in a relay");
    }
  };
};

}  // namespace mp::publish
