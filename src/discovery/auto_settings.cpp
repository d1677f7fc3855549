#include "discovery/auto_settings.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "discovery/directory.hpp"

namespace mp::discovery {

namespace {

Status writeLocked(const frame::App& app, const PeerAutoSettings& s) {
  auto normalized = normalizeAutoSettings(s);
  if (!normalized) return normalized.error();
  std::string text = json::encodeIndented(*normalized);
  if (text.empty()) return Error("encode auto peer settings: value cannot be written as JSON");
  text += '\n';
  return files::writeFileAtomic(app.autoConfigFile, text);
}

}  // namespace

PeerAutoSettings defaultAutoSettings() {
  PeerAutoSettings s;
  s.Countries = std::vector<std::string>{};
  s.Limit = 2;
  s.IntervalMinutes = 360;
  s.TimeoutMS = 1500;
  return s;
}

Result<PeerAutoSettings> normalizeAutoSettings(PeerAutoSettings s) {
  if (s.Limit < 1) s.Limit = 2;
  if (s.Limit > 4) s.Limit = 4;
  if (s.IntervalMinutes == 0) s.IntervalMinutes = 360;
  if (s.IntervalMinutes < 10) return Error("interval_minutes must be at least 10");
  if (s.TimeoutMS == 0) s.TimeoutMS = 1500;
  if (s.TimeoutMS < 250 || s.TimeoutMS > 5000) return Error("timeout_ms must be between 250 and 5000");
  s.Countries = splitCountries(text::join(s.Countries.value_or(std::vector<std::string>{}), "\n"));
  return s;
}

Result<PeerAutoSettings> decodeAutoSettings(std::string_view body) {
  PeerAutoSettings s = defaultAutoSettings();
  if (auto err = json::decodeBody(body, kAutoSettingsBodyLimit, s)) return *err;
  return normalizeAutoSettings(std::move(s));
}

Result<PeerAutoSettings> readAutoSettings(const frame::App& app) {
  auto content = files::readFile(app.autoConfigFile);
  if (!content) {
    if (content.error().notFound()) return defaultAutoSettings();
    return content.error();
  }
  if (text::trimSpace(*content).empty()) return defaultAutoSettings();
  auto parsed = json::parseWhole(*content);
  if (!parsed) return parsed.error().wrap("decode auto peer settings: ");
  PeerAutoSettings s = defaultAutoSettings();
  if (auto err = json::decodeValue(*parsed, s, json::DecodeOptions{.refuseUnknown = false}))
    return err->wrap("decode auto peer settings: ");
  return normalizeAutoSettings(std::move(s));
}

Status writeAutoSettings(frame::App& app, const PeerAutoSettings& s) {
  std::lock_guard l(app.autoSettingsMu);
  return writeLocked(app, s);
}

Status storeAutoSettingsUpdate(frame::App& app, const PeerAutoSettings& s) {
  std::lock_guard l(app.autoSettingsMu);
  if (auto err = writeLocked(app, s)) return err;
  ++app.autoSettingsUpdates;
  return std::nullopt;
}

uint64_t autoSettingsUpdates(frame::App& app) {
  std::lock_guard l(app.autoSettingsMu);
  return app.autoSettingsUpdates;
}

PeerAutoSettings withOutcome(PeerAutoSettings base, const PeerAutoSettings& outcome) {
  base.LastRunAt = outcome.LastRunAt;
  base.LastError = outcome.LastError;
  base.LastSelected = outcome.LastSelected;
  base.LastMeasured = outcome.LastMeasured;
  return base;
}

Status recordRunOutcome(frame::App& app, PeerAutoSettings& s, RunOrigin origin, uint64_t updatesAtStart) {
  std::lock_guard l(app.autoSettingsMu);
  if (origin == RunOrigin::Scheduled || app.autoSettingsUpdates != updatesAtStart) {
    auto stored = readAutoSettings(app);
    if (!stored) return stored.error();
    s = withOutcome(std::move(stored).value(), s);
  }
  auto normalized = normalizeAutoSettings(s);
  if (!normalized) return normalized.error();
  s = std::move(normalized).value();
  return writeLocked(app, s);
}

}  // namespace mp::discovery
