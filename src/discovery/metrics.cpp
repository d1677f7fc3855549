// The auto-selection runner as a monitor sees it.
#include "discovery/discovery.hpp"

namespace mp::discovery {

void AutoPeers::collectMetrics(metrics::Exposition& out) const {
  auto& at = out.family("meshporter_auto_peers_last_run_timestamp_seconds", metrics::Type::Gauge,
                        "When automatic peer selection last ran, in unix seconds; 0 when it never ran.");
  auto& ok = out.family("meshporter_auto_peers_last_run_success", metrics::Type::Gauge,
                        "Whether the last automatic peer selection succeeded (1) or failed or never ran (0).");
  // An unreadable file leaves both families without a sample: a monitor
  // sees the figures missing rather than a made-up value.
  auto s = settings_.read();
  if (!s) return;
  bool ran = !s->LastRunAt.isZero();
  at.add(ran ? static_cast<double>(s->LastRunAt.unixSec) + s->LastRunAt.nsec / 1e9 : 0.0);
  ok.add(int64_t{ran && s->LastError.empty() ? 1 : 0});
}

}  // namespace mp::discovery
