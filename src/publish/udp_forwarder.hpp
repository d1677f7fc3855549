#pragma once
// One running UDP rule. UDP has no connections to hand out, so a rule keeps
// one session per client (source address and port): a socket of its own,
// connected to the target, whose replies go back to that client from the
// listening socket. Datagrams pass one for one in both directions; nothing
// is split, merged or reordered. A session ends when it has been idle for
// the rule's idle time, when the rule has too many (the least recently
// active goes), or on stop.
//
// Each data-path loop has a listening socket of the rule's own and keeps
// the sessions of the clients the kernel gives it, with their sockets, so no
// table needs a lock and a client's datagrams keep their order.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "publish/allow_list.hpp"
#include "publish/connection_record.hpp"
#include "publish/rule.hpp"
#include "publish/rule_counters.hpp"

namespace mp::publish {

inline constexpr size_t kDefaultUDPSessionLimit = 4096;

struct UDPSession;

struct UDPForwarder;

// What a UDP rule keeps on one data-path loop: the listening socket the
// kernel hands that loop's clients to (SO_REUSEPORT spreads clients by
// address and port, so a client always lands on the same loop), its
// sessions, and their history. Only that loop's thread touches it.
struct UDPShard {
  UDPShard(UDPForwarder& f, size_t loopIndex, boost::asio::any_io_executor ex, size_t limit);

  struct ClientKey {
    uint64_t hi = 0, lo = 0;
    uint32_t port = 0, scope = 0;
    bool operator==(const ClientKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const ClientKey& k) const noexcept {
      uint64_t h = k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull) ^ ((uint64_t(k.port) << 32 | k.scope) * 0xC2B2AE3D27D4EB4Full);
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };

  // Takes the bound listening socket and starts reading it.
  void start(int listenFd);
  // Closes the listener and every session at once.
  void closeAll();
  void readClients();
  void waitClients();
  void sessionEnded(UDPSession* s);  // unlinks and forgets a closed session
  void touch(UDPSession* s, uint64_t nowMs);
  void armIdleSweep();
  void sweepIdle();
  UDPSession* newSession(const ClientKey& key, const sockaddr_in6& from, uint64_t nowMs);
  // Keeps an ended session for the connections view, and logs it when asked.
  void recordEnded(EndedRecord r);
  // Adds the live sessions and the ended ones.
  void collect(ConnectionsView& view) const;

  UDPForwarder& fwd;
  const size_t loopIndex;
  const boost::asio::any_io_executor loop;
  const size_t limit;  // this loop's share of the rule's session bound
  std::unique_ptr<boost::asio::ip::udp::socket> listener;
  boost::asio::steady_timer idleTimer;
  bool sweepArmed = false;
  std::unordered_map<ClientKey, std::shared_ptr<UDPSession>, KeyHash> table;
  // Sessions from least to most recently active: the head is the first to
  // go idle and the first to make room.
  UDPSession* oldest = nullptr;
  UDPSession* newest = nullptr;
  RecentRing recent;
};

struct UDPForwarder : std::enable_shared_from_this<UDPForwarder>, RuleCounters {
  // One shard per data-path loop in `loops`; the session bound is shared out
  // among them.
  UDPForwarder(Rule r, const std::vector<boost::asio::any_io_executor>& loops, const std::atomic<int>* guardPort,
               size_t sessionLimit);
  ~UDPForwarder();

  const Rule rule;
  const std::atomic<int>* const guardPort;  // the management port, read for every new session
  // Whether every ended session gets a log line; set by the manager.
  const std::atomic<bool>* logConnections = nullptr;
  const std::chrono::milliseconds idle;
  std::optional<boost::asio::ip::udp::endpoint> literal;  // the target when given as an address
  AllowList allow;  // checked for every datagram's source
  // A fresh root: tied to no request and not to the service's shutdown.
  ContextPtr ctx = Context::background();
  std::vector<std::unique_ptr<UDPShard>> shards;  // shards[i] runs on data-path loop i

  std::atomic<int> receiving{0};     // listeners still open; none: the rule no longer runs
  std::atomic<int64_t> live{0};      // sessions open now
  std::atomic<int64_t> evicted{0};  // sessions ended to make room under the bound

  void dialFailed(std::string why);
};

// One client of a UDP rule and its socket towards the target.
struct UDPSession : std::enable_shared_from_this<UDPSession> {
  UDPSession(UDPShard& shard, const UDPShard::ClientKey& k, const sockaddr_in6& from);
  // Sends client datagrams towards the target (queued while a name is looked up).
  void sendUp(struct mmsghdr* msgs, unsigned n);
  void readTarget();
  void waitTarget();
  void connectTo(const boost::asio::ip::udp::endpoint& ep);
  void close(EndReason why, std::string error = {});

  std::shared_ptr<UDPForwarder> fwd;  // keeps the shard alive too
  UDPShard& shard;
  Source source;
  int64_t sinceNs = 0;
  int64_t moved[2] = {0, 0};  // bytes to the target, bytes back
  UDPShard::ClientKey key;
  sockaddr_in6 client;
  boost::asio::ip::udp::socket sock;
  uint64_t lastActiveMs = 0;
  bool closed = false;
  bool listed = false;  // in the rule's table and list
  bool connected = false;  // false while the target's name is looked up
  std::vector<std::string> pending;  // datagrams that came during the lookup, bounded
  UDPSession* prev = nullptr;
  UDPSession* next = nullptr;
};

}  // namespace mp::publish
