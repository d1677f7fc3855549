#pragma once
// What a rule's forwarder counts, for TCP and UDP alike, and how that shows
// in the rule's status. Bumped on the data path with relaxed atomics; read by
// the status and metrics routes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "publish/rule.hpp"

namespace mp::publish {

struct RuleCounters {
  std::atomic<int64_t> connections{0};  // connections (TCP) or sessions (UDP) begun since start
  std::atomic<int64_t> bytesIn{0};      // client to target
  std::atomic<int64_t> bytesOut{0};     // target to client
  std::atomic<int64_t> dialFailures{0};
  std::atomic<int64_t> refused{0};  // turned away by the allow list: connections, or datagrams

  void setLastError(std::string text) {
    std::lock_guard lock(errMu_);
    lastError_ = std::move(text);
  }
  std::string lastErrorText() const {
    std::lock_guard lock(errMu_);
    return lastError_;
  }
  // The counted part of a status; whether it runs and what is live now are
  // the forwarder's own.
  void copyTo(RuleStatus& s) const {
    s.Connections = connections.load(std::memory_order_relaxed);
    s.BytesIn = bytesIn.load(std::memory_order_relaxed);
    s.BytesOut = bytesOut.load(std::memory_order_relaxed);
    s.LastError = lastErrorText();
    s.DialFailures = dialFailures.load(std::memory_order_relaxed);
    s.Refused = refused.load(std::memory_order_relaxed);
  }

 private:
  mutable std::mutex errMu_;  // failures only: never taken while bytes move
  std::string lastError_;
};

}  // namespace mp::publish
