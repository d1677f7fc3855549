/*
 * Loads, checks and stores the automatic-selection settings record, and folds a run's outcome into
 * it. normalizeAutoSettings is the gate on every path: decoding a request body, reading the file,
 * and each write. Writes and the update counter share mu_, and recordRunOutcome holds it while it
 * re-reads the stored record. A scheduled run, or a manual run that an update overtook, therefore
 * keeps the newer settings and adds only its last-run fields.
 */
#include "discovery/auto_settings.hpp"

#include <mutex>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "discovery/directory.hpp"

namespace mp::discovery {

PeerAutoSettings defaultAutoSettings() {
  PeerAutoSettings s;
  s.Countries = std::vector<std::string>{};
  s.Limit = 2;
  s.IntervalMinutes = 360;
  s.TimeoutMS = 1500;
  return s;
}

Result<PeerAutoSettings> normalizeAutoSettings(PeerAutoSettings s) {
  // Zero or negative becomes 2 and anything above 4 becomes 4, so 7 gives 4.
  if (s.Limit < 1) s.Limit = 2;
  if (s.Limit > 4) s.Limit = 4;
  if (s.IntervalMinutes == 0) s.IntervalMinutes = 360;
  // Zero was already turned into 360, so only values 1 to 9 or negatives fail here.
  if (s.IntervalMinutes < 10) return Error("interval_minutes must be at least 10");
  if (s.TimeoutMS == 0) s.TimeoutMS = 1500;
  if (s.TimeoutMS < 250 || s.TimeoutMS > 5000) return Error("timeout_ms must be between 250 and 5000");
  // Joining with line breaks and splitting again separates entries that hold commas, so {"DE, FR"}
  // becomes {"DE","FR"}. An absent or empty list comes back absent.
  s.Countries = splitCountries(text::join(s.Countries.value_or(std::vector<std::string>{}), "\n"));
  return s;
}

Result<PeerAutoSettings> decodeAutoSettings(std::string_view body) {
  PeerAutoSettings s = defaultAutoSettings();
  if (auto err = json::decodeBody(body, kAutoSettingsBodyLimit, s)) return *err;
  return normalizeAutoSettings(std::move(s));
}

Result<PeerAutoSettings> AutoSettingsFile::read() const {
  PeerAutoSettings s = defaultAutoSettings();
  auto read = files::readStateFile(path_, "auto peer settings", s);
  if (!read) return read.error();
  // A read that found no stored record skips normalizing, since the defaults already pass it.
  if (!*read) return s;  // the defaults as they are
  return normalizeAutoSettings(std::move(s));
}

Status AutoSettingsFile::writeLocked(const PeerAutoSettings& s) {
  auto normalized = normalizeAutoSettings(s);
  if (!normalized) return normalized.error();
  return files::writeStateFile(path_, "auto peer settings", *normalized, files::FinalNewline::Yes);
}

Status AutoSettingsFile::write(const PeerAutoSettings& s) {
  std::lock_guard l(mu_);
  return writeLocked(s);
}

Status AutoSettingsFile::storeUpdate(const PeerAutoSettings& s) {
  std::lock_guard l(mu_);
  if (auto err = writeLocked(s)) return err;
  // Counted only after a successful write, so a failed update never makes a manual run in progress
  // give up its settings.
  ++updates_;
  return std::nullopt;
}

uint64_t AutoSettingsFile::updates() {
  std::lock_guard l(mu_);
  return updates_;
}

PeerAutoSettings withOutcome(PeerAutoSettings base, const PeerAutoSettings& outcome) {
  base.LastRunAt = outcome.LastRunAt;
  base.LastError = outcome.LastError;
  base.LastSelected = outcome.LastSelected;
  base.LastMeasured = outcome.LastMeasured;
  return base;
}

Status AutoSettingsFile::recordRunOutcome(PeerAutoSettings& s, RunOrigin origin, uint64_t updatesAtStart) {
  std::lock_guard l(mu_);
  // A manual run whose start count still matches stores its own request settings. Any other case
  // takes the settings on disk now and keeps only this run's last-run fields.
  if (origin == RunOrigin::Scheduled || updates_ != updatesAtStart) {
    auto stored = read();
    if (!stored) return stored.error();
    s = withOutcome(std::move(stored).value(), s);
  }
  auto normalized = normalizeAutoSettings(s);
  if (!normalized) return normalized.error();
  s = std::move(normalized).value();
  return writeLocked(s);
}

}  // namespace mp::discovery
