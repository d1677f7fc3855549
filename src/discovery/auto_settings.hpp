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
#include "frame/app.hpp"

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

// The stored record, or the defaults when there is none. On failure the
// defaults come with the error.
Result<PeerAutoSettings> readAutoSettings(const frame::App& app);

// Normalizes and replaces the file whole. Takes the settings-file lock, so
// that no two writes interleave.
Status writeAutoSettings(frame::App& app, const PeerAutoSettings& s);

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

// A settings update (PUT): written like writeAutoSettings and counted, so
// that runs in progress do not write back the settings it replaced.
Status storeAutoSettingsUpdate(frame::App& app, const PeerAutoSettings& s);

// How many updates have been stored so far; a run notes it when it starts.
uint64_t autoSettingsUpdates(frame::App& app);

// Stores a run's outcome. `s` holds the run's settings with the outcome and
// becomes the record as stored: the run's own settings, or, for a scheduled
// run and for a manual run that an update overtook, the settings stored now
// with the outcome on top.
Status recordRunOutcome(frame::App& app, PeerAutoSettings& s, RunOrigin origin, uint64_t updatesAtStart);

}  // namespace mp::discovery
