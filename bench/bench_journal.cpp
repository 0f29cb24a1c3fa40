// The connection journal's road for a core with 10,000 live connections:
// decoding one pushed snapshot into rows, and answering a filtered request
// page (query match, failure test, entries with node names) from 100,000
// journal records. The floor only parses the snapshot's JSON. The page must
// stay well under 20 ms so that the UI's polls never queue up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/client.hpp"
#include "controller/traffic_queries.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::controller;

constexpr int k_connections = 10'000;
// Ten journal records are made from each row of the snapshot.
constexpr int k_journal = 100'000;

// The values repeat at different periods: every fifth connection is udp, and there are 250
// addresses and 700 hosts, so each host has 14 or 15 connections. The source ports run from 40000
// to 49999 without a repeat.
const std::string& snapshot_text() {
  static const std::string text = [] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < k_connections; ++i) {
      // Adding the index to a twelve-digit number keeps the last group of the id at twelve digits,
      // as in a UUID: connection 42 ends in 100000000042.
      list.push_back({{"id", "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i)},
                      {"metadata",
                       {{"network", i % 5 ? "tcp" : "udp"},
                        {"type", "mixed/mixed-in"},
                        {"sourceIP", "127.0.0.1"},
                        {"destinationIP", "192.0.2." + std::to_string(i % 250)},
                        {"sourcePort", std::to_string(40000 + i % 20000)},
                        {"destinationPort", "443"},
                        {"host", "host" + std::to_string(i % 700) + ".example.com"},
                        {"processPath", "/usr/bin/firefox"},
                        {"process", ""}}},
                      {"upload", i * 31},
                      {"download", i * 977},
                      {"start", "2026-12-17T04:00:00.000000000Z"},
                      {"chains", {"node-0123456789abcdef", "proxy"}},
                      {"rule", "RuleSet"},
                      {"rulePayload", "geosite-cn"}});
    }
    return nlohmann::json{{"downloadTotal", 123456789}, {"uploadTotal", 98765}, {"connections", list}}.dump();
  }();
  return text;
}

const std::vector<RequestRecord>& journal() {
  static const std::vector<RequestRecord> records = [] {
    // The records are copied from decoded rows, so their fields have the form the decoder gives
    // them.
    auto snapshot = parse_connections_json(snapshot_text());
    std::vector<RequestRecord> out;
    out.reserve(k_journal);
    for (int i = 0; i < k_journal; ++i) {
      // Record 10,000 takes row 0 again; the index appended to the id below keeps the two apart.
      const auto& row = snapshot->rows[static_cast<std::size_t>(i % k_connections)];
      // Records are stored with a rising seq from 1 to 100,000. Upload and download restart at 0
      // after 3,000 and 1,500 records, so both are 0 at records 0, 3,000, 6,000 and so on.
      out.push_back({.closed_at = 1000 + i % 4000,
                     .id = row.id + "-" + std::to_string(i),
                     .destination = row.destination,
                     .host = row.host,
                     .network = row.network,
                     .conn_type = row.conn_type,
                     .node_tag = row.node_tag,
                     .chains = row.chains,
                     .rule = row.rule,
                     .rule_payload = row.rule_payload,
                     .process = row.process,
                     .source = row.source,
                     .seq = static_cast<std::uint64_t>(i + 1),
                     .upload = static_cast<std::uint64_t>(i % 3000),
                     .download = static_cast<std::uint64_t>(i % 1500),
                     .first_seen = 1000,
                     .last_seen = 1000 + i % 4000,
                     .closed = true});
    }
    return out;
  }();
  return records;
}

void BM_Floor_ParseSnapshotJson(benchmark::State& state) {
  // The parsed tree is a temporary, so the time to free it is part of the floor.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(snapshot_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}
BENCHMARK(BM_Floor_ParseSnapshotJson)->Unit(benchmark::kMillisecond);

void BM_IngestSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_connections_json(snapshot_text()));
  // The rate is taken over the same snapshot bytes as the floor's, so the two compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}
BENCHMARK(BM_IngestSnapshot)->Unit(benchmark::kMillisecond);

// A failures page filtered by host, newest first, up to the default 800.
void BM_FilteredFailuresPage(benchmark::State& state) {
  // Fetched before the loop, so that building the journal is not timed.
  const auto& records = journal();
  const NodeTagMap names = {{"node-0123456789abcdef", {"Tokyo 01", "Airport"}}};
  for (auto _ : state) {
    RequestHistoryPage page;
    // The walk goes backwards because the newest record is last. It ends when the page is full, or
    // after all 100,000 records if too few match. The failure test comes first, so the query is
    // matched against failures only.
    for (auto it = records.rbegin(); it != records.rend() && page.entries.size() < k_request_page_default; ++it)
      if (is_failed_request(*it) && request_matches(*it, "HOST13"))
        page.entries.push_back(build_request_entry(*it, names));
    // The cursor is the seq of the newest record, 100,000 here, whichever entries made it onto the
    // page.
    page.cursor = records.back().seq;
    benchmark::DoNotOptimize(request_page_json(page));
  }
}
BENCHMARK(BM_FilteredFailuresPage)->Unit(benchmark::kMillisecond);

}  // namespace
