/*
 * Starts programs with posix_spawn and follows each child through a pidfd. start sets up the
 * child's descriptors and signal state, opens the pidfd and ties a kill to the context's end. wait
 * awaits the pidfd becoming readable on the executor, then reaps the child with waitpid and caches
 * the status. run sends the child's standard output and error into a pipe, reads it to the end,
 * then waits, returning both the text and the status. A Child destroyed unreaped is killed and
 * reaped. raiseOpenFileLimit lifts the soft descriptor limit to the hard one.
 */
#include "base/process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error_text.hpp"
#include "base/files.hpp"

extern char** environ;

namespace {
// Called through syscall(2): the C library's wrappers lack C++ linkage here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
}  // namespace

namespace asio = boost::asio;

namespace mp::process {

Child::~Child() {
  killOnDone_.reset();
  if (!reaped_ && pid_ > 0) {
    // Nobody waited: make sure no zombie stays behind.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Signalling through the pidfd reaches this exact process even if its pid number has since been
// reused; after reaping it does nothing.
void Child::kill() {
  if (pidfd_ >= 0 && !reaped_) pidfdSignal(pidfd_, SIGKILL);
}

// Exit code 3 gives "exit status 3"; death by SIGKILL gives "signal: killed", with the
// description's first ASCII capital lowered.
Status Child::exitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string name = descr ? descr : "unknown signal";
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
    return Error("signal: " + name);
  }
  return Error("exit status unknown");
}

// waitpid is retried on EINTR; the status is cached, so later calls, wait() included, return it
// without waiting again.
Status Child::waitBlocking() {
  if (reaped_) return result_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  result_ = exitStatus(status);
  return result_;
}

asio::awaitable<Status> Child::wait() {
  if (reaped_) co_return result_;
  // The dup gives the stream_descriptor its own copy to close, while pidfd_ stays with the Child.
  // The pidfd turns readable when the process exits, so the waitpid that follows does not block.
  asio::posix::stream_descriptor fd(ex_, ::dup(pidfd_));
  boost::system::error_code ec;
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::redirect_error(asio::use_awaitable, ec));
  co_return waitBlocking();
}

Result<std::shared_ptr<Child>> start(const asio::any_io_executor& ex, const ContextPtr& ctx,
                                     const std::string& program, const std::vector<std::string>& args,
                                     int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null; when outFd is given, it becomes both standard output and
  // standard error.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  }
  // Every descriptor from 3 upwards is closed in the child, so it inherits only 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service ignores or catches some signals; the child starts clean.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name without '/' is searched on PATH, and only then does ENOENT map to the "not found in
  // $PATH" text.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (search && rc == ENOENT)
      return Error("exec: \"" + program + "\": executable file not found in $PATH");
    return files::pathError("fork/exec", program, rc);
  }
  auto child = std::shared_ptr<Child>(new Child());
  child->ex_ = ex;
  child->pid_ = pid;
  child->pidfd_ = pidfdOpen(pid);
  // Without a pidfd the child cannot be followed, so it is killed and reaped at once; reaped_
  // keeps the destructor from waiting again.
  if (child->pidfd_ < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child->reaped_ = true;
    return Error(std::string("pidfd_open: ") + std::strerror(e));
  }
  // The callback holds only a weak pointer, so the context keeps no Child alive, and after
  // destruction the callback does nothing.
  std::weak_ptr<Child> weak = child;
  child->killOnDone_ = ctx->onDone([weak] {
    if (auto c = weak.lock()) c->kill();
  });
  return child;
}

asio::awaitable<Output> run(ContextPtr ctx, std::string program, std::vector<std::string> args) {
  auto ex = co_await asio::this_coro::executor;
  Output out;
  int fds[2];
  // The child still gets the write end, because dup2 onto descriptors 1 and 2 leaves those copies
  // without close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error(std::string("pipe: ") + std::strerror(errno));
    co_return out;
  }
  auto child = start(ex, ctx, program, args, fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    out.err = child.error();
    co_return out;
  }
  auto reader = std::make_shared<asio::posix::stream_descriptor>(ex, fds[0]);
  // A grandchild may keep the pipe open after the child is killed: stop
  // reading when the context ends.
  auto stopReading = ctx->onDone([reader, ex] {
    // The close is posted so it runs on the executor that drives the reads.
    asio::post(ex, [reader] {
      boost::system::error_code ignored;
      reader->close(ignored);
    });
  });
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await reader->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are kept before the error test; end of file, or the close from stopReading, ends the
    // loop.
    out.output.append(buf, n);
    if (ec) break;
  }
  out.err = co_await (*child)->wait();
  co_return out;
}

Status raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error("getrlimit: " + errorText(errno));
  // Nothing changes when the soft limit already equals the hard one.
  if (lim.rlim_cur >= lim.rlim_max) return std::nullopt;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error("setrlimit: " + errorText(errno));
  return std::nullopt;
}

}  // namespace mp::process
