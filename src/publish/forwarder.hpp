#pragma once
// One running rule: its listener, its counters and its live connections.
// Shared by the manager's table, the accept task and every connection task;
// whoever ends last frees it.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

class DataPath;
struct Connection;

// Connections of one forwarder that live on one data-path loop. Only that
// loop's thread touches the list, so it needs no lock.
struct ConnectionList {
  Connection* head = nullptr;
  // Read by the other loops' accept tasks to balance; written only here.
  std::atomic<int> count{0};
  void link(Connection* c);
  void unlink(Connection* c);
};

struct Forwarder {
  Forwarder(Rule r, size_t loops);

  const Rule rule;  // as started: target and port serve for the forwarder's life
  // The target when the rule names it by address: dialled without a lookup.
  std::optional<boost::asio::ip::tcp::endpoint> literal;
  std::string dialText;  // "dial tcp ADDR:PORT", how its dial errors begin
  // One listening socket per data-path loop, all on the rule's port
  // (SO_REUSEPORT): the kernel gives each new connection to one of them, so
  // one loop wakes for it, takes it and keeps it, and no connection changes
  // threads. listeners[i] is touched only on loop i.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  // The back-off wait of loop i's accept task after a temporary accept
  // error, while it waits: a stop cancels it. Touched only on loop i.
  std::vector<boost::asio::steady_timer*> backoff;
  // A fresh root: tied to no request and not to the service's shutdown.
  ContextPtr ctx = Context::background();

  // Accept tasks still serving the listener; none left means the listener is
  // gone and the forwarder no longer runs, whatever its connections do.
  std::atomic<int> accepting{0};

  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> bytesIn{0};   // client to target
  std::atomic<int64_t> bytesOut{0};  // target to client
  std::atomic<int64_t> dialFailures{0};

  void setLastError(std::string text) {
    std::lock_guard lock(errMu);
    lastError = std::move(text);
  }
  std::string lastErrorText() const {
    std::lock_guard lock(errMu);
    return lastError;
  }

  std::vector<ConnectionList> live;  // indexed by data-path loop
  // Per loop, touched only on that loop: dials to the literal target under
  // way, and the one timer that times them out.
  std::vector<int> dialing;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> dialSweep;
  std::vector<char> sweepArmed;

 private:
  mutable std::mutex errMu;  // failures only: never taken while bytes move
  std::string lastError;
};

// One accepted connection and, once dialled, its target. Both directions and
// the teardown run on the loop the connection was handed to. A direction that
// ends with a clean end of stream passes the end on (shuts down writing
// towards the other peer) and the other direction carries on; the sockets
// close when both have ended, or at once on an error or a stop.
struct Connection {
  Connection(std::shared_ptr<Forwarder> f, size_t loop, boost::asio::ip::tcp::socket c)
      : fwd(std::move(f)), loop(loop), client(std::move(c)), target(client.get_executor()) {}

  // Closes the target, then the client, once; a direction still waiting on
  // either socket wakes up and ends.
  void close();

  // Direction bits for `ended`.
  static constexpr uint8_t kUp = 1;    // client to target
  static constexpr uint8_t kDown = 2;  // target to client

  std::shared_ptr<Forwarder> fwd;
  size_t loop;
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket target;
  bool closed = false;
  uint8_t ended = 0;  // directions that have seen their end of stream
  enum : uint8_t { kNotDialing, kDialing, kTimedOut };
  uint8_t dial = kNotDialing;  // of a literal target
  uint32_t dialStartMs = 0;     // steady clock, wrapping
  Connection* prev = nullptr;
  Connection* next = nullptr;
};

// The accept task of one forwarder on data-path loop `i`: serves every
// connection it accepts on that loop. A temporary accept error (out of
// descriptors or memory, an aborted handshake) is recorded and waited out
// with a growing back-off; the task ends when the listener is closed by a
// stop or is gone for good. `guardPort` is read for every dial, so the management port stays
// current.
boost::asio::awaitable<void> serve(std::shared_ptr<Forwarder> f, size_t i, DataPath& loops,
                                   const std::atomic<int>& guardPort);

// Closes loop i's listener and every connection of `f` on that loop; runs on
// that loop.
void closeOnLoop(Forwarder& f, size_t i);

}  // namespace mp::publish
