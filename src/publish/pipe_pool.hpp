#pragma once
// Pipes for splice(2), kept per thread and handed to a direction only while it
// has data in flight: an idle connection holds no pipe, so thousands of idle
// connections cost no descriptors beyond their sockets.
#include <cstddef>

namespace mp::publish {

class Pipe {
 public:
  Pipe() = default;
  Pipe(int r, int w) : r_(r), w_(w) {}
  Pipe(Pipe&& o) noexcept : r_(o.r_), w_(o.w_) { o.r_ = o.w_ = -1; }
  Pipe& operator=(Pipe&& o) noexcept;
  ~Pipe() { close(); }

  explicit operator bool() const { return r_ >= 0; }
  int readEnd() const { return r_; }
  int writeEnd() const { return w_; }
  void close();

 private:
  int r_ = -1, w_ = -1;
};

namespace pipe_pool {
// An empty pipe from this thread's pool, or a new one; an empty Pipe when
// none can be made (out of descriptors), which sends the caller to its
// buffered path.
Pipe take();
// Back to this thread's pool. Only empty pipes may come back: a pipe that
// may still hold bytes of a broken connection is simply dropped.
void give(Pipe p);
}  // namespace pipe_pool

// Bytes moved per splice call, and the pipe capacity that holds them. Bulk
// runs on loopback moved the most per CPU second at 256 KiB (64 KiB: about
// 0.6x the throughput); pages are only pinned while data is in flight.
inline constexpr size_t kSpliceChunk = 256 * 1024;

}  // namespace mp::publish
