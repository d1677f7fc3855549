/*
 * Registers GET /metrics, which runs each captured collector in order into a fresh exposition per
 * request, and provides the node's readiness gauge.
 */
#include "frame/metrics_route.hpp"

namespace mp::frame {

void addMetricsRoute(Router& router, std::vector<metrics::Collector> collectors) {
  router.add("GET /metrics",
             [collectors = std::move(collectors)](Request&, Response& w) -> boost::asio::awaitable<void> {
               metrics::Exposition out;
               for (const auto& collect : collectors) collect(out);
               w.status = 200;
               w.set("Content-Type", std::string(metrics::kContentType));
               w.set("Cache-Control", "no-store");
               w.body = out.text();
               co_return;
             });
}

metrics::Collector nodeMetrics(NodeFiles files) {
  // The address file is read on every scrape; a file that is missing, unreadable or blank after
  // trimming reports 0.
  return [files = std::move(files)](metrics::Exposition& out) {
    out.family("meshporter_node_ready", metrics::Type::Gauge,
               "Whether the node has a mesh address (1) or not yet (0).")
        .add(int64_t{readTrimmed(files.addressFile).empty() ? 0 : 1});
  };
}

}  // namespace mp::frame
