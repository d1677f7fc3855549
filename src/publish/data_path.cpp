#include "publish/data_path.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <future>

#include "base/log.hpp"
#include "publish/poller.hpp"

namespace mp::publish {

namespace asio = boost::asio;

namespace {
thread_local size_t tlsLoopIndex = SIZE_MAX;
thread_local const DataPath* tlsOwner = nullptr;
}  // namespace

DataPath::DataPath(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // Made here, before the threads run, so that a process short of
    // descriptors later never finds a loop without one.
    loops_.back()->poller = std::make_unique<Poller>(loops_.back()->ioc);
  }
  for (size_t i = 0; i < loops_.size(); ++i) {
    Loop& l = *loops_[i];
    l.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(l.ioc.get_executor());
    l.thread = std::thread([this, &l, i] {
      // splice(2) into a socket whose peer has gone raises SIGPIPE, and
      // unlike send(2) it has no flag to say no. Blocked here, the signal
      // stays with this thread and the call just fails with EPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      tlsLoopIndex = i;
      tlsOwner = this;
      // Forwarded sockets are watched through the loop's own epoll set.
      Poller::setCurrent(l.poller.get());
      struct Unset {
        ~Unset() { Poller::setCurrent(nullptr); }
      } unset;
      for (;;) {
        try {
          l.ioc.run();
          return;
        } catch (const std::exception& e) {
          // A fault in one connection must not end forwarding for all others.
          logLine(std::string("forwarding: ") + e.what());
        }
      }
    });
  }
}

DataPath::~DataPath() { drain(std::chrono::milliseconds(0)); }

size_t DataPath::currentIndex() const { return tlsOwner == this ? tlsLoopIndex : loops_.size(); }

void DataPath::runOn(size_t i, const std::function<void()>& fn) {
  if (currentIndex() == i) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(loops_[i]->ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void DataPath::drain(std::chrono::milliseconds grace) {
  // The pollers' own wait would keep the loops running for ever; what is
  // left to finish (a dial stuck in a lookup) does not need them.
  for (auto& l : loops_) {
    Poller* p = l->poller.get();
    asio::post(l->ioc, [p] { p->stop(); });
  }
  for (auto& l : loops_) l->work.reset();
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& l : loops_) {
    while (!l->ioc.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    l->ioc.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

}  // namespace mp::publish
