#pragma once
// Child processes: started with posix_spawn so that no descriptor but the
// three standard ones leaks into them (sockets carry no close-on-exec here),
// waited for through a pidfd on the event loop, killed when their context ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mp::process {

class Child {
 public:
  ~Child();
  int pid() const { return pid_; }
  // Waits for the exit; nothing when it exited with status 0, else
  // "exit status N" or "signal: killed".
  boost::asio::awaitable<Status> wait();
  // Blocking wait, for the main path once the event loop is gone.
  Status waitBlocking();
  void kill();

 private:
  friend Result<std::shared_ptr<Child>> start(const boost::asio::any_io_executor&, const ContextPtr&,
                                              const std::string&, const std::vector<std::string>&,
                                              int);
  static Status exitStatus(int status);
  boost::asio::any_io_executor ex_;
  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  Status result_;
  Context::Registration killOnDone_;
};

// Starts `program` (looked up in PATH when it has no slash) with `args`
// after argv[0], the inherited environment, stdin from /dev/null and the
// output on `outFd` (-1: the service's own stdout and stderr). The child is
// killed with SIGKILL when `ctx` ends.
Result<std::shared_ptr<Child>> start(const boost::asio::any_io_executor& ex, const ContextPtr& ctx,
                                     const std::string& program, const std::vector<std::string>& args,
                                     int outFd = -1);

struct Output {
  Status err;          // nothing on exit status 0
  std::string output;  // stdout and stderr together, in the order written
};

// Runs to completion, capturing combined output; a context that ends first
// kills the child and the run fails.
// Arguments are taken by value: a coroutine must own what it reads later.
boost::asio::awaitable<Output> run(ContextPtr ctx, std::string program, std::vector<std::string> args);

// Lifts the soft limit on open files to the hard limit: a forwarded
// connection holds two descriptors, and the default soft limit is low.
Status raiseOpenFileLimit();

}  // namespace mp::process
