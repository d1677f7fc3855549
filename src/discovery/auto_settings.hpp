#pragma once
// How automatic selection chooses peers, together with what its last run
// did; stored in the data directory's "peer-auto.json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "discovery/public_peer.hpp"
#include <mutex>

namespace mp::discovery {

struct PeerAutoSettings {
  bool Enabled = false;
  // Absent (null) and empty both mean every country.
  std::optional<std::vector<std::string>> Countries;
  int64_t Limit = 0;
  int64_t IntervalMinutes = 0;
  int64_t TimeoutMS = 0;
  Time LastRunAt;
  std::string LastError;
  std::vector<std::string> LastSelected;
  std::vector<PublicPeer> LastMeasured;

  bool operator==(const PeerAutoSettings&) const = default;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("enabled", &PeerAutoSettings::Enabled),
                           json::field("countries", &PeerAutoSettings::Countries),
                           json::field("limit", &PeerAutoSettings::Limit),
                           json::field("interval_minutes", &PeerAutoSettings::IntervalMinutes),
                           json::field("timeout_ms", &PeerAutoSettings::TimeoutMS),
                           json::field("last_run_at", &PeerAutoSettings::LastRunAt),
                           json::field("last_error", &PeerAutoSettings::LastError, json::kOmitEmpty),
                           json::field("last_selected", &PeerAutoSettings::LastSelected, json::kOmitEmpty),
                           json::field("last_measured", &PeerAutoSettings::LastMeasured, json::kOmitEmpty));
  }
};

inline constexpr size_t kAutoSettingsBodyLimit = 65536;

PeerAutoSettings defaultAutoSettings();

// Limit clamped into 1..4 (below 1: 2); zero interval and time-out take
// their defaults; countries re-split and cleaned. Fails with the first
// out-of-range value.
Result<PeerAutoSettings> normalizeAutoSettings(PeerAutoSettings s);

// A request body onto the defaults, undeclared members refused, normalized.
Result<PeerAutoSettings> decodeAutoSettings(std::string_view body);

// A record with `outcome`'s last-run members on top of `base`'s settings.
PeerAutoSettings withOutcome(PeerAutoSettings base, const PeerAutoSettings& outcome);

}  // namespace mp::discovery

namespace mp::discovery {

// Who asked for a run; it decides whose settings a run's record keeps when
// the stored ones changed while it ran.
enum class RunOrigin {
  Manual,     // the request body's settings are stored, unless an update came in meanwhile
  Scheduled,  // the outcome always lands on the settings stored at that moment
};

// The settings file, and the count of settings updates stored so far: a
// run notes the count when it starts, so that it never writes back settings
// that an update replaced while it ran.
class AutoSettingsFile {
 public:
  explicit AutoSettingsFile(std::string path) : path_(std::move(path)) {}

  // The stored record, or the defaults when there is none.
  Result<PeerAutoSettings> read() const;
  // Normalizes and replaces the file whole; no two writes interleave.
  Status write(const PeerAutoSettings& s);
  // A settings update (PUT): written like write() and counted.
  Status storeUpdate(const PeerAutoSettings& s);
  uint64_t updates();
  // Stores a run's outcome. `s` holds the run's settings with the outcome and
  // becomes the record as stored: the run's own settings, or, for a scheduled
  // run and for a manual run that an update overtook, the settings stored now
  // with the outcome on top.
  Status recordRunOutcome(PeerAutoSettings& s, RunOrigin origin, uint64_t updatesAtStart);

  const std::string& path() const { return path_; }

 private:
  Status writeLocked(const PeerAutoSettings& s);

  const std::string path_;
  std::mutex mu_;         // writers of the file and updates_
  uint64_t updates_ = 0;
};

}  // namespace mp::discovery
