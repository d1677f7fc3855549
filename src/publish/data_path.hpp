#pragma once
// The threads that move forwarded bytes. Each runs an io_context of its own,
// so everything of one connection (both directions, its teardown) happens on
// one thread: no locks between the two directions, and thread-local pools of
// pipes and buffers. These threads never run HTTP handlers, so a slow request
// cannot stall forwarding.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace mp::publish {

class Poller;

class DataPath {
 public:
  // threads == 0: one per hardware thread.
  explicit DataPath(unsigned threads = 0);
  ~DataPath();
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::any_io_executor executor(size_t i) { return loops_[i]->ioc.get_executor(); }
  // The index of the loop the calling thread runs, or size() for other threads.
  size_t currentIndex() const;
  // Spreads connections over the loops.
  size_t next() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

  // Runs `fn` on loop i and waits for it: for the few steps (closing a
  // listener) whose effect callers rely on right after. Runs inline when the
  // caller is that loop.
  void runOn(size_t i, const std::function<void()>& fn);

  // Lets the loops end once their work is done, waiting at most `grace`
  // before stopping them outright.
  void drain(std::chrono::milliseconds grace);

 private:
  struct Loop {
    boost::asio::io_context ioc{1};
    std::unique_ptr<Poller> poller;  // after ioc: goes first
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace mp::publish
