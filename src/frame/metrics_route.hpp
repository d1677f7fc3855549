#pragma once
// GET /metrics: what every part of the service contributes, in the
// Prometheus text format. Start-up hands over the collectors; the frame
// knows none of them.
#include <vector>

#include "base/metrics.hpp"
#include "frame/routes.hpp"

namespace mp::frame {

// Collectors run in the order given, on every scrape.
void addMetricsRoute(Router& router, std::vector<metrics::Collector> collectors);

// The node's readiness, as GET /api/status computes it.
metrics::Collector nodeMetrics(NodeFiles files);

}  // namespace mp::frame
