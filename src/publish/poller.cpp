#include "publish/poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <memory>

#include "base/log.hpp"
#include "publish/forwarder.hpp"

namespace mp::publish {

namespace {

thread_local Poller* tlsPoller = nullptr;

// An event's data: the slot in the upper half, its generation and which
// side of a connection below.
constexpr uint64_t kTargetSide = 1, kSideMask = 1;
constexpr uint32_t kGenMask = 0x7fffffff;
constexpr int kBatch = 128;

}  // namespace

Poller::Poller(boost::asio::io_context& ioc) : watched_(ioc) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) throw std::runtime_error("forwarding: epoll_create1 failed");
  int dup = ::dup(ep_);
  if (dup < 0) throw std::runtime_error("forwarding: dup failed");
  watched_.assign(dup);
  arm();
}

Poller::~Poller() {
  boost::system::error_code ignored;
  watched_.close(ignored);
  ::close(ep_);
}

void Poller::stop() {
  boost::system::error_code ignored;
  watched_.close(ignored);
}

Poller& Poller::current() { return *tlsPoller; }
Poller* Poller::currentOrNull() { return tlsPoller; }
void Poller::setCurrent(Poller* p) { tlsPoller = p; }

uint32_t Poller::openSlot(void* p, bool listener) {
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].ptr = p;
  slots_[i].listener = listener;
  return i;
}

uint32_t Poller::open(Connection* c) { return openSlot(c, false); }
uint32_t Poller::open(ListenWatch* w) { return openSlot(w, true); }

void Poller::release(uint32_t slot) {
  slots_[slot].ptr = nullptr;
  slots_[slot].gen = (slots_[slot].gen + 1) & kGenMask;
  free_.push_back(slot);
}

bool Poller::addSlot(int fd, uint32_t slot, unsigned side, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (uint64_t(slot) << 32) | (uint64_t(slots_[slot].gen) << 1) | side;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::add(int fd, uint32_t slot, bool target) {
  return addSlot(fd, slot, target ? kTargetSide : 0, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

bool Poller::addListener(int fd, uint32_t slot) { return addSlot(fd, slot, 0, EPOLLIN | EPOLLET); }

void Poller::arm() {
  watched_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    dispatch();
    arm();
  });
}

void Poller::dispatch() {
  epoll_event evs[kBatch];
  int n = ::epoll_wait(ep_, evs, kBatch, 0);
  if (n <= 0) return;
  // Handling one event may close and free another's connection or forwarder:
  // each is held until the whole batch is done. Nothing else runs on this
  // thread meanwhile, and a closed socket leaves the set, so every one named
  // here is still alive now.
  std::shared_ptr<void> keep[kBatch];
  void* target[kBatch];
  for (int i = 0; i < n; ++i) {
    uint64_t v = evs[i].data.u64;
    const Slot& s = slots_[v >> 32];
    target[i] = s.ptr && s.gen == ((v >> 1) & kGenMask) ? s.ptr : nullptr;
    if (!target[i]) continue;  // a late event of a closed socket
    if (s.listener)
      keep[i] = static_cast<ListenWatch*>(s.ptr)->fwd->shared_from_this();
    else
      keep[i] = static_cast<Connection*>(s.ptr)->shared_from_this();
  }
  for (int i = 0; i < n; ++i) {
    if (!target[i]) continue;
    uint64_t v = evs[i].data.u64;
    // Checked again: an earlier event of this batch may have closed it.
    Slot s = slots_[v >> 32];
    if (s.ptr != target[i] || s.gen != ((v >> 1) & kGenMask)) continue;
    if (s.listener) {
      auto* w = static_cast<ListenWatch*>(s.ptr);
      acceptReady(*w->fwd, w->loop);
    } else {
      static_cast<Connection*>(s.ptr)->onEvents(evs[i].events, (v & kSideMask) == kTargetSide);
    }
  }
}

}  // namespace mp::publish
