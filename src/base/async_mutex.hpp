/*
 * Serialises coroutines with a thread-safe channel that has one slot. lock sends a token into the
 * slot and waits while the slot is full. The Guard's release takes the token out, which lets the
 * next waiting sender in. The channel is made on the first lock, on that caller's executor.
 */
#pragma once
// A lock whose holder may suspend: waiting for it never blocks an I/O thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace mp {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releasing twice is harmless: a moved-from or already released guard holds null and releases
    // nothing.
    void unlock() {
      if (m_) m_->release();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits in arrival order until the lock is free.
  boost::asio::awaitable<Guard> lock() {
    auto& ch = channel(co_await boost::asio::this_coro::executor);
    co_await ch.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel& channel(const boost::asio::any_io_executor& ex) {
    std::lock_guard l(mu_);
    // Capacity 1 is what makes the lock exclusive.
    if (!ch_) ch_ = std::make_unique<Channel>(ex, 1);
    return *ch_;
  }
  void release() {
    std::lock_guard l(mu_);
    ch_->try_receive([](boost::system::error_code) {});
  }
  std::mutex mu_;
  std::unique_ptr<Channel> ch_;
};

}  // namespace mp
