/*
 * Keeps, for each context and under mu_, a done flag set only once, the reason it ended and a list
 * of callbacks keyed by id. Ending a context swaps that list out and runs it. A child registers on
 * its parent, so it ends with the parent's reason.
 */
#include "base/cancel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace mp {

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::child() {
  ContextPtr c(new Context());
  c->parent_ = shared_from_this();
  std::weak_ptr<Context> weak = c;
  // Captures the child weakly, so the parent never keeps it alive. The registration is stored in
  // the child, so destroying the child unregisters the callback. A parent that hit its deadline
  // passes DeadlineExceeded down.
  c->parentReg_ = onDone([weak, this] {
    if (auto c = weak.lock()) c->finish(err().kind);
  });
  return c;
}

ContextPtr Context::withTimeout(const asio::any_io_executor& ex, std::chrono::nanoseconds timeout) {
  ContextPtr c = child();
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  std::weak_ptr<Context> weak = c;
  timer->async_wait([weak](boost::system::error_code ec) {
    // An error code means the timer was cancelled, by finish or by the destructor, so the deadline
    // never fired.
    if (ec) return;
    if (auto c = weak.lock()) c->finish(ErrorKind::DeadlineExceeded);
  });
  c->timer_ = timer;
  return c;
}

Context::~Context() {
  if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  if (!done_) return Error("");
  if (why_ == ErrorKind::DeadlineExceeded)
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return Error("context canceled", ErrorKind::Cancelled);
}

void Context::finish(ErrorKind why) {
  std::vector<std::pair<uint64_t, Callback>> cbs;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    why_ = why;
    // Callbacks run after the lock is dropped, so one may call back into this context, as the
    // child callback's err() does, without deadlock.
    cbs.swap(callbacks_);
  }
  for (auto& [id, cb] : cbs) cb();
  if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

Context::Registration Context::onDone(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(cb));
      return Registration(weak_from_this(), id);
    }
  }
  // The context has already ended, so the callback runs at once and an empty registration with id
  // 0 is returned; its reset does nothing.
  cb();
  return {};
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) {
    std::lock_guard lock(c->mu_);
    auto& v = c->callbacks_;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->first == id_) {
        v.erase(it);
        break;
      }
  }
  id_ = 0;
  ctx_.reset();
}

asio::awaitable<void> Context::wait() {
  auto ex = co_await asio::this_coro::executor;
  // A thread-safe channel: the callback may fire on any thread, even before
  // the receive starts, and the signal waits in the channel's one slot.
  auto ch = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  // reg lives across the await, so the callback stays registered until the receive completes.
  auto reg = onDone([ch] { ch->try_send(boost::system::error_code{}); });
  co_await ch->async_receive(asio::use_awaitable);
}

}  // namespace mp
