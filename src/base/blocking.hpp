#pragma once
// Blocking file work (the node configuration above all: a file of up to
// 16 MiB to read and parse, an fsync on a slow SD card) runs on a small pool
// of its own, so the threads that answer requests never wait on a disk.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace mp {

// Two threads, started at first use and kept for the life of the process:
// enough for the node configuration (whose writers take turns anyway) and
// the candidate list, and no more threads than a small board can spare.
boost::asio::thread_pool& blockingPool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with what `fn` returned (or threw). `fn` runs to the end even when the
// caller's request is gone: a file half written is worse than a late answer.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runBlocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // Both live in this coroutine's frame, which stays until it resumes.
  std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>> out;
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blockingPool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out.emplace(true);
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace mp
