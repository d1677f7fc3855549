#pragma once
// One running rule: its listener, its counters and its live connections.
// Shared by the manager's table, the accept side and every connection;
// whoever ends last frees it.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "publish/allow_list.hpp"
#include "publish/connection_record.hpp"
#include "publish/rule.hpp"
#include "publish/rule_counters.hpp"

namespace mp::publish {

class DataPath;
struct Connection;
struct Forwarder;

// Connections of one forwarder that live on one data-path loop. Only that
// loop's thread touches the list, so it needs no lock.
struct ConnectionList {
  Connection* head = nullptr;
  // Read by the other loops' accept sides to balance; written only here.
  std::atomic<int> count{0};
  void link(Connection* c);
  void unlink(Connection* c);
};

// What the poller of loop `loop` knows a listening socket by.
struct ListenWatch {
  Forwarder* fwd = nullptr;
  size_t loop = 0;
  uint32_t slot = 0;
  bool watched = false;
};

struct Forwarder : std::enable_shared_from_this<Forwarder>, RuleCounters {
  Forwarder(Rule r, size_t loops);
  ~Forwarder();

  const Rule rule;  // as started: target and port serve for the forwarder's life
  // The target when the rule names it by address: dialled without a lookup.
  std::optional<boost::asio::ip::tcp::endpoint> literal;
  std::string dialText;  // "dial tcp ADDR:PORT", how its dial errors begin

  // One listening socket per data-path loop, all on the rule's port
  // (SO_REUSEPORT): the kernel gives each new connection to one of them, so
  // one loop wakes for it, takes it and keeps it, and no connection changes
  // threads. listeners[i] (a descriptor, -1 once closed) and everything else
  // indexed by loop below is touched only on loop i.
  std::vector<int> listeners;
  std::vector<ListenWatch> watches;
  // The back-off wait after a temporary accept error; a stop cancels it.
  std::vector<std::unique_ptr<boost::asio::steady_timer>> backoff;
  std::vector<std::chrono::milliseconds> backoffWait;  // zero when not failing
  // A fresh root: tied to no request and not to the service's shutdown.
  ContextPtr ctx = Context::background();
  // Set by the manager; the management port is read for every dial.
  DataPath* loops = nullptr;
  const std::atomic<int>* guardPort = nullptr;
  // Whether every ended connection gets a log line; set by the manager.
  const std::atomic<bool>* logConnections = nullptr;

  // Listeners still accepting; none left means the listener is gone and the
  // forwarder no longer runs, whatever its connections do.
  std::atomic<int> accepting{0};

  // Who may connect; empty lets everyone in. Checked at accept, before any dial.
  AllowList allow;

  std::vector<ConnectionList> live;  // indexed by data-path loop
  std::vector<RecentRing> recent;    // ended connections, per loop like `live`

  // Keeps an ended connection (refused ones too) on loop i, and logs it when asked.
  void recordEnded(size_t i, EndedRecord r);
  // Dials to the literal target under way, and the one timer per loop that
  // times them out.
  std::vector<int> dialing;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> dialSweep;
  std::vector<char> sweepArmed;

};

// One accepted connection and, once dialled, its target. Everything of it
// runs on the loop the connection was handed to. A direction that ends with
// a clean end of stream passes the end on (shuts down writing towards the
// other peer) and the other direction carries on; the sockets close when both
// have ended, or at once on an error or a stop.
struct Connection : std::enable_shared_from_this<Connection> {
  // Runs on loop `loop`, whose poller gives it its slot.
  Connection(std::shared_ptr<Forwarder> f, size_t loop, int clientFd, Source from);
  ~Connection();

  // Closes the target, then the client, once, and wakes whatever waits on
  // them, which then ends. The connection's history records how it ended:
  // the reason given first, or what its directions show.
  void close();
  void close(EndReason why, std::string error = {});
  // Takes the readiness the poller saw on one side.
  void onEvents(uint32_t events, bool targetSide);
  // Small request/response exchanges must not wait for Nagle, so every
  // write to the target but the first goes out with it off. The first needs
  // no call for it: with nothing sent yet there is nothing unacknowledged
  // for Nagle to wait on, so a connection that writes once (most short
  // ones) never pays for the option. Accepted sockets have it from their
  // listener already.
  void beforeTargetWrite();

  // Readiness bits, set from the poller's events and cleared when a call
  // finds nothing more to do.
  static constexpr uint8_t kClientIn = 1, kClientOut = 2, kTargetIn = 4, kTargetOut = 8;
  static constexpr uint8_t kTargetFailed = 16;  // an error or hang-up on the target while dialling
  // The peer has finished sending (or the socket failed): reading goes on
  // until the end of stream or the error shows, since no further event
  // will come to say so. A read that comes back short after it has reached
  // the end.
  static constexpr uint8_t kClientFinal = 32, kTargetFinal = 64;
  // Direction bits for `ended`; waiter[0] is the client-to-target
  // direction's (the dial's before it), waiter[1] the other's.
  static constexpr uint8_t kUp = 1;    // client to target
  static constexpr uint8_t kDown = 2;  // target to client

  // co_await c->readiness(dir, bit): true once `bit` is set, false once the
  // connection is closed.
  struct Wait {
    Connection& c;
    int dir;
    uint8_t bit;
    bool await_ready() const noexcept { return c.closed || (c.ready & bit); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      c.waiter[dir] = h;
      c.waitFor[dir] = bit;
    }
    bool await_resume() const noexcept { return !c.closed; }
  };
  Wait readiness(int dir, uint8_t bit) { return Wait{*this, dir, bit}; }

  std::shared_ptr<Forwarder> fwd;
  uint32_t loop;
  uint32_t dialStartMs = 0;  // steady clock, wrapping
  uint32_t slot = 0;         // in the loop's poller, while open
  int client;
  int target = -1;
  bool closed = false;
  uint8_t ended = 0;  // directions that have seen their end of stream
  uint8_t endedFirst = 0;  // the direction that saw it first
  bool hasReason = false;
  EndReason reason = EndReason::Error;
  uint8_t ready = 0;
  bool dialing = false;  // to a literal target
  bool targetWritten = false;  // a write to the target has been made
  bool targetNoDelay = false;  // TCP_NODELAY is set on the target socket
  uint8_t waitFor[2] = {0, 0};
  std::coroutine_handle<> waiter[2];  // per direction, at most one wait each
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // For the connections view: who, since when, bytes each way (indexed by
  // direction), and the failure's text once there is one.
  Source source;
  int64_t sinceNs = 0;
  int64_t moved[2] = {0, 0};
  std::string error;
};

// Adds loop i's live and ended connections of `f` to the view; runs on that loop.
void collectOnLoop(const Forwarder& f, size_t i, ConnectionsView& view);

// Registers loop i's listener with that loop's poller and takes what has
// queued already; runs on loop i.
void startAccepting(const std::shared_ptr<Forwarder>& f, size_t i);
// Accepts what the listener of loop i has queued; the poller calls it.
void acceptReady(Forwarder& f, size_t i);

// Closes loop i's listener and every connection of `f` on that loop; runs on
// that loop.
void closeOnLoop(Forwarder& f, size_t i);

}  // namespace mp::publish
