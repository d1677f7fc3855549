// How long the directory parse and a selection run take.
//
//   directory_bench                      all
//   directory_bench --benchmark_filter=Parse
//
// A run probes its peers one after another, so its length is the sum of the
// connect times plus what the service adds per peer; the selection
// benchmarks report that addition ("overhead_us_per_peer") next to the sum
// of the connect times themselves.
#include <benchmark/benchmark.h>

#include "discovery/discovery.hpp"
#include "discovery/directory.hpp"
#include "discovery/probe.hpp"
#include "discovery/harness.hpp"

namespace mp::discovery {
namespace {

// A page of about `bytes` made of the fixture's countries and peers, over
// and over, with a third of the rows not "statusgood".
std::string fixturePageOfSize(size_t bytes) {
  std::vector<test::PageRow> rows;
  int n = 0;
  for (const auto& [country, uris] : test::fixtureCountries()) {
    rows.push_back(test::heading(country));
    for (const auto& uri : uris) rows.push_back(test::row(uri, std::to_string(++n % 101), n % 3 ? "statusgood" : "statusbad"));
  }
  std::string one = test::directoryPage(rows);
  std::string page;
  while (page.size() + one.size() <= bytes) page += one;
  return page;
}

void BM_ParseDirectoryPage2MiB(benchmark::State& state) {
  std::string page = fixturePageOfSize(kMaxDirectoryPage);
  size_t peers = 0;
  for (auto _ : state) {
    auto list = parsePublicPeersHTML(page);
    peers = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["peers"] = static_cast<double>(peers);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseDirectoryPage2MiB)->Unit(benchmark::kMillisecond);

void BM_SortMeasured400(benchmark::State& state) {
  std::vector<PublicPeer> list(400);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].Address = "tcp://h" + std::to_string(i) + ":1";
    list[i].LatencyMS = static_cast<double>((i * 7919) % 300) / 10;
    list[i].Reliability = static_cast<int64_t>(i % 100);
    if (i % 5 == 0) list[i].LatencyError = "dial tcp: refused";
  }
  for (auto _ : state) {
    auto copy = list;
    sortMeasuredPeers(copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SortMeasured400)->Unit(benchmark::kMicrosecond);

struct Peers400 {
  test::Listeners listeners;
  std::vector<PublicPeer> peers;
  std::vector<test::PageRow> rows;
  Peers400() {
    for (int i = 0; i < 400; ++i) {
      std::string ip = "127.0.1." + std::to_string(1 + i % 200);
      std::string address = "tls://" + listeners.add(ip) + "?key=" + std::to_string(i);
      PublicPeer p;
      p.Address = address;
      peers.push_back(p);
      if (i % 50 == 0) rows.push_back(test::heading("Country " + std::to_string(i / 50)));
      rows.push_back(test::row(address, std::to_string(i % 100)));
    }
    listeners.start();
  }
};

Peers400& peers400() {
  static Peers400 p;
  return p;
}

// The probe alone over 400 reachable loopback peers.
void BM_Measure400(benchmark::State& state) {
  auto& p = peers400();
  test::AppFixture f;
  double connectMS = 0, wallMS = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = f.run(measurePeerLatencies(Context::background(), p.peers, std::chrono::milliseconds(1500)));
    wallMS += durationMS(std::chrono::steady_clock::now() - start);
    for (const auto& m : out) {
      if (!m.reachable()) state.SkipWithError(m.LatencyError.c_str());
      connectMS += m.LatencyMS;
    }
  }
  double n = static_cast<double>(state.iterations() * p.peers.size());
  state.counters["connect_us_per_peer"] = connectMS * 1000 / n;
  state.counters["overhead_us_per_peer"] = (wallMS - connectMS) * 1000 / n;
}
BENCHMARK(BM_Measure400)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The directory fetch alone (local HTTPS, new connection and handshake each
// time), the fixed cost a run pays before probing.
void BM_Fetch400(benchmark::State& state) {
  auto& p = peers400();
  test::AppFixture f;
  test::directoryServer().setPage(test::directoryPage(p.rows), "bench400.html");
  std::string url = test::directoryServer().url("/bench400.html");
  for (auto _ : state) {
    auto got = f.run(fetchPublicPeers(Context::background(), url));
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
}
BENCHMARK(BM_Fetch400)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A whole run: fetch over local HTTPS, filter, probe 400, rank, write the
// node configuration, hot reload through a stand-in control tool, store.
void BM_Selection400(benchmark::State& state) {
  auto& p = peers400();
  test::AppFixture f;
  test::FakeControlTool ctl;
  test::directoryServer().setPage(test::directoryPage(p.rows), "bench400.html");
  f.app.publicPeersURL = test::directoryServer().url("/bench400.html");
  double connectMS = 0, wallMS = 0;
  for (auto _ : state) {
    PeerAutoSettings s = defaultAutoSettings();
    s.Limit = 4;
    auto start = std::chrono::steady_clock::now();
    auto result = f.run(runAutoPeerSelection(f.app, Context::background(), true, s, RunOrigin::Manual));
    wallMS += durationMS(std::chrono::steady_clock::now() - start);
    if (result.err) state.SkipWithError(result.err->message.c_str());
    for (const auto& m : result.settings.LastMeasured) connectMS += m.LatencyMS;
  }
  double n = static_cast<double>(state.iterations() * p.peers.size());
  state.counters["connect_us_per_peer"] = connectMS * 1000 / n;
  state.counters["overhead_us_per_peer"] = (wallMS - connectMS) * 1000 / n;
}
BENCHMARK(BM_Selection400)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace mp::discovery

BENCHMARK_MAIN();
