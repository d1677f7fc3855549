#pragma once
// Cancellation contexts: a tree of lifetimes. Ending a context ends all its
// children and runs the callbacks registered on it, which is how timers,
// dials, sockets and child processes bound to it learn they must stop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"

namespace mp {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;

  // A root: ends only when cancelled.
  static ContextPtr background();
  // Ends with this context or when cancelled itself.
  ContextPtr child();
  // Ends with this context, when cancelled, or when `timeout` has passed.
  ContextPtr withTimeout(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds timeout);

  void cancel() { finish(ErrorKind::Cancelled); }
  bool done() const;
  // Why it ended: "context canceled" or "context deadline exceeded".
  Error err() const;

  // Runs `cb` once when the context ends (at once if it already has). The
  // returned handle unregisters on destruction; keep it while the callback
  // may still run.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(Callback cb);

  // Completes when the context ends.
  boost::asio::awaitable<void> wait();

  ~Context();

 private:
  Context() = default;
  void finish(ErrorKind why);

  mutable std::mutex mu_;
  bool done_ = false;
  ErrorKind why_ = ErrorKind::Cancelled;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, Callback>> callbacks_;
  // Held so that a chain of derived contexts stays linked to its root even
  // when only the last one is kept.
  ContextPtr parent_;
  Registration parentReg_;
  std::shared_ptr<void> timer_;
};

// Binds an I/O object's cancellation to a context: when `ctx` ends, the
// object's pending operations are cancelled on the object's own executor
// (never from the thread that ended the context, which may be any). The
// object is shared so the callback can outlive the task that owns it; keep
// the registration for as long as the operations may be pending.
template <class IoObject>
[[nodiscard]] Context::Registration cancelWhenDone(const ContextPtr& ctx, const std::shared_ptr<IoObject>& io) {
  auto ex = io->get_executor();
  return ctx->onDone([io, ex] {
    boost::asio::post(ex, [io] {
      if constexpr (requires(boost::system::error_code& ec) { io->cancel(ec); }) {
        boost::system::error_code ignored;
        io->cancel(ignored);
      } else {
        io->cancel();
      }
    });
  });
}

}  // namespace mp
