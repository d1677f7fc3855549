#pragma once
// The lightest coroutine that can move a connection's bytes: started at once,
// awaited by nobody, its frame freed when it returns. Its waits go straight to
// the socket's event loop and resume the coroutine from the completion, so an
// idle direction costs one small frame and one pending wait, rather than the
// several frames an awaitable task and its spawn entry carry. That is what
// keeps thousands of idle forwarded connections cheap.
#include <boost/asio/ip/tcp.hpp>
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

// co_await readiness of a socket; gives the wait's error (operation_aborted
// once the socket is closed).
class WaitFor {
 public:
  WaitFor(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::socket::wait_type w) : s_(s), w_(w) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    s_.async_wait(w_, [this, h](const boost::system::error_code& ec) {
      ec_ = ec;
      h.resume();  // may end the coroutine and free this awaiter: nothing after
    });
  }
  boost::system::error_code await_resume() const noexcept { return ec_; }

 private:
  boost::asio::ip::tcp::socket& s_;
  boost::asio::ip::tcp::socket::wait_type w_;
  boost::system::error_code ec_;
};

}  // namespace mp::publish
