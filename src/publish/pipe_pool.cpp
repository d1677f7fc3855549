#include "publish/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace mp::publish {

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    r_ = o.r_;
    w_ = o.w_;
    o.r_ = o.w_ = -1;
  }
  return *this;
}

void Pipe::close() {
  if (r_ >= 0) ::close(r_);
  if (w_ >= 0) ::close(w_);
  r_ = w_ = -1;
}

namespace pipe_pool {

namespace {
// Enough for every direction of one thread that moves data at the same moment
// under heavy load; the rest are closed rather than kept.
constexpr size_t kMaxIdle = 32;

struct Pool {
  std::vector<Pipe> idle;
};
thread_local Pool pool;
}  // namespace

Pipe take() {
  if (!pool.idle.empty()) {
    Pipe p = std::move(pool.idle.back());
    pool.idle.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  // A pipe that holds a whole chunk halves the calls per byte against the
  // default 64 KiB. Should the system refuse the size, the default pipe works
  // too, one smaller chunk at a time.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  return Pipe(fds[0], fds[1]);
}

void give(Pipe p) {
  if (!p) return;
  if (pool.idle.size() < kMaxIdle) pool.idle.push_back(std::move(p));
}

}  // namespace pipe_pool
}  // namespace mp::publish
