#pragma once
// Peer configuration: the peers of the node configuration file, applying a
// new list to the running node through yggdrasilctl, and the console's
// candidate list.
//
// Writers of the node configuration file go through NodePeers::replacePeers
// (node_peers.hpp), which holds one lock across reading the current peers,
// writePeers and hotReloadPeers. Readers need no lock: the file is only ever
// replaced by a rename. The file functions block; NodePeers runs them on
// the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mp::peers {

// ------------------------------------------------------------ node config

// Limits of the node configuration file: far above any real one, low
// enough that reading one costs nothing the service would notice.
inline constexpr size_t kConfigSizeLimit = 16 << 20;
inline constexpr size_t kConfigDepthLimit = 512;

// The whole configuration file as a generic tree: an Object, or Null when
// the file holds the literal null. A read failure comes back unchanged (a
// missing file keeps the NotFound kind; a FIFO, device or directory fails
// with "open PATH: not a regular file", a file over kConfigSizeLimit with
// "read PATH: larger than 16 MiB"); anything else that is not one JSON
// object, or nests deeper than kConfigDepthLimit, fails with
// "decode yggdrasil config: ...". These calls block on the disk: routes run
// them through runBlocking (base/blocking.hpp).
Result<json::Value> readYggdrasilConfig(const std::string& path);

// The string entries of "Peers" in file order and exactly as stored (blank
// entries skipped, padding and duplicates kept). No "Peers" array: empty.
Result<std::vector<std::string>> readPeers(const std::string& path);

// Replaces "Peers" with `peers` as given and rewrites the file through a
// rename, every other member carried through. A missing file fails with
// "Yggdrasil config is not ready yet" and nothing is written.
Status writePeers(const std::string& path, const std::vector<std::string>& peers);

// One peer address trimmed of Unicode white space ("" for a blank one);
// fails on inner space/tab/CR/LF.
Result<std::string_view> cleanPeerAddress(std::string_view raw);

// Each address cleaned, blank entries dropped, first occurrence kept; fails
// on a bad address or when nothing is left.
Result<std::vector<std::string>> normalizePeers(const std::vector<std::string>& peers);

// ------------------------------------------------------------ hot reload

// One yggdrasilctl run: "-endpoint=<endpoint>" then `words`, ten seconds at
// most, killed when `ctx` ends. Failure text: "<run failure>: <output>".
boost::asio::awaitable<Status> runYggdrasilctl(ContextPtr ctx, std::string endpoint,
                                               std::vector<std::string> words);

// The node's answer to removing a peer it does not have.
bool isPeerNotConfiguredError(const Error& err);

// Applies the difference between `current` (as the file held it) and
// `desired` to the running node: removals in current order, then additions
// in desired order, one process at a time, every run made whatever the
// others gave, on `ctx`. Never touches the file. The failure lists every
// failed run, joined by "; ".
boost::asio::awaitable<Status> hotReloadPeers(ContextPtr ctx, std::string adminEndpoint,
                                              std::vector<std::string> current, std::vector<std::string> desired);

// Body of GET and PUT /api/peers.
struct PeerSettings {
  std::vector<std::string> Peers;
  bool RestartNeeded = false;
  bool ConfigAvailable = false;
  bool HotReloaded = false;
  std::string HotReloadError;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("peers", &PeerSettings::Peers),
                           json::field("restart_needed", &PeerSettings::RestartNeeded, json::kOmitEmpty),
                           json::field("config_available", &PeerSettings::ConfigAvailable),
                           json::field("hot_reloaded", &PeerSettings::HotReloaded, json::kOmitEmpty),
                           json::field("hot_reload_error", &PeerSettings::HotReloadError, json::kOmitEmpty));
  }
};

// ------------------------------------------------------------ candidates

// An integer that also reads from a string such as "95", " 95" or "95 %";
// "" and null read as 0.
struct looseInt {
  int64_t value = 0;

  void writeJSON(json::Writer& w) const { w.integer(value); }
  Status readJSON(const json::Value& v);
  bool isEmptyJSON() const { return value == 0; }
  bool operator==(const looseInt&) const = default;
};

struct PeerCandidate {
  std::string Address;
  std::string Source;
  std::string Country;
  std::string Status;
  looseInt Reliability;
  bool Enabled = false;
  std::string Latency;
  double LatencyMS = 0;
  std::string LatencyError;
  bool Measured = false;

  bool operator==(const PeerCandidate&) const = default;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("address", &PeerCandidate::Address),
                           json::field("source", &PeerCandidate::Source),
                           json::field("country", &PeerCandidate::Country, json::kOmitEmpty),
                           json::field("status", &PeerCandidate::Status, json::kOmitEmpty),
                           json::field("reliability", &PeerCandidate::Reliability, json::kOmitEmpty),
                           json::field("enabled", &PeerCandidate::Enabled),
                           json::field("latency", &PeerCandidate::Latency, json::kOmitEmpty),
                           json::field("latency_ms", &PeerCandidate::LatencyMS, json::kOmitEmpty),
                           json::field("latency_error", &PeerCandidate::LatencyError, json::kOmitEmpty),
                           json::field("measured", &PeerCandidate::Measured, json::kOmitEmpty));
  }
};

// The source given to candidates that arrive without one.
inline constexpr std::string_view kCustomSource = "自定义";

// Addresses cleaned as cleanPeerAddress does, unique (first wins, blank ones
// dropped), blank source replaced.
Result<std::vector<PeerCandidate>> normalizePeerCandidates(const std::vector<PeerCandidate>& list);
// Missing or blank file: empty list. The file is cleaned as read, not rewritten.
Result<std::vector<PeerCandidate>> readPeerCandidates(const std::string& path);
// Cleans, then replaces the file through a rename.
Status writePeerCandidates(const std::string& path, const std::vector<PeerCandidate>& list);

// Request body limits.
inline constexpr size_t kPeersBodyLimit = 65536;
inline constexpr size_t kCandidatesBodyLimit = 524288;

}  // namespace mp::peers
