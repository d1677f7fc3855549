// The node as the launcher reports it, and the service's own liveness.
#include "frame/routes.hpp"

#include <sys/stat.h>

namespace mp::frame {

namespace {
// Written by writeJSON through jsonFields as "address", "network_status" and "ready".
struct StatusBody {
  std::string Address;
  std::string NetworkStatus;
  bool Ready = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("address", &StatusBody::Address),
                           json::field("network_status", &StatusBody::NetworkStatus),
                           json::field("ready", &StatusBody::Ready));
  }
};
// When the file was last written; the epoch when it cannot be told.
std::chrono::system_clock::time_point modified(const std::string& path) {
  struct stat st {};
  // A failed stat yields a default time_point, the epoch, so since() below treats every recorded
  // launcher exit as newer than the status file.
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

void LauncherExit::record(std::string text) {
  std::lock_guard lock(mu_);
  // Only the latest exit is kept: emplace on the optional replaces any earlier text and timestamp.
  exit_.emplace(std::move(text), std::chrono::system_clock::now());
}

std::optional<std::string> LauncherExit::since(std::chrono::system_clock::time_point notBefore) const {
  std::lock_guard lock(mu_);
  // An exit recorded before notBefore is hidden; one with an equal timestamp still counts, because
  // the test is strictly less-than.
  if (!exit_ || exit_->second < notBefore) return std::nullopt;
  return exit_->first;
}

void addStatusRoutes(Router& router, NodeFiles files) {
  router.add("GET /api/status", [files = std::move(files)](Request&, Response& w) -> boost::asio::awaitable<void> {
    StatusBody s;
    s.Address = readTrimmed(files.addressFile);
    s.NetworkStatus = readTrimmed(files.statusFile);
    // The launcher's exit text replaces the file's status only when it was recorded no earlier
    // than the status file's last write. With no status file, modified() gives the epoch, so any
    // recorded exit wins.
    if (files.launcherExit)
      if (auto ended = files.launcherExit->since(modified(files.statusFile))) s.NetworkStatus = *ended;
    // Readiness depends on the address file alone, whatever the network status says.
    s.Ready = !s.Address.empty();
    writeJSON(w, 200, s);
    co_return;
  });
  router.add("GET /healthz", serveHealth);
}

}  // namespace mp::frame
