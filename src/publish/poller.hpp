#pragma once
// Readiness of the forwarded sockets of one data-path loop, from an epoll set
// of the loop's own that the loop's io_context watches as one descriptor.
//
// Each socket joins the set once, edge-triggered for both directions, and
// leaves it by being closed: no call per wait, per close or per completed
// connect, where the io_context's own reactor makes one for each of those.
// On a short connection that is most of the forwarder's system calls beyond
// the ones that move data. The loop's thread is the only one that touches a
// poller.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <vector>

namespace mp::publish {

struct Connection;
struct ListenWatch;

class Poller {
 public:
  explicit Poller(boost::asio::io_context& ioc);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The poller of the calling data-path thread.
  static Poller& current();
  static Poller* currentOrNull();  // none once the loop has ended
  // Stops watching, so the loop can end.
  void stop();
  static void setCurrent(Poller* p);

  // Events name their connection or listener through a numbered slot
  // rather than a pointer: a descriptor closed while a child process still
  // holds a copy (between fork and exec) stays in the set, and its late
  // events must find nothing rather than freed memory. A connection takes
  // one slot for both its sockets and gives it back when it closes.
  uint32_t open(Connection* c);
  uint32_t open(ListenWatch* w);
  void release(uint32_t slot);
  // One side of a connection (`target` false: its client socket).
  bool add(int fd, uint32_t slot, bool target);
  bool addListener(int fd, uint32_t slot);

 private:
  struct Slot {
    void* ptr = nullptr;
    uint32_t gen = 0;
    bool listener = false;
  };
  uint32_t openSlot(void* p, bool listener);
  bool addSlot(int fd, uint32_t slot, unsigned tag, uint32_t events);
  void arm();
  void dispatch();

  int ep_ = -1;
  boost::asio::posix::stream_descriptor watched_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

}  // namespace mp::publish
