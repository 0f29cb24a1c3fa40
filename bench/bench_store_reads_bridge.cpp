// Reads of the store while it is being changed, as the page meets them: the
// optimized program launched with 10,000 realistic pasted nodes, driven over
// its bridge. get_settings (one call every 0.5 ms) and list_all_nodes (one
// after another), p50 and p99 with no writer, then with 32 clients, each on
// a connection of its own, renaming nodes as fast as the program answers.
// Each figure with writers is printed beside its floor from the same run:
// get_settings p99 at most twice its p99 alone and at most 20 ms,
// list_all_nodes p99 at most 1.5 times its p99 alone, and the renames per
// second of 32 writers beside those of one writer alone. The 32 client
// threads share the machine with the program, so each read is also measured
// with 32 clients asking get_settings in place of renaming: that floor has
// the same client load and no edit, and the figure alone is kept beside it.
// Then 200 clients, each on a connection of its own and one call every
// 50 ms, mixing reads (get_settings, list_nodes_page, get_proxy_status)
// with renames: the reads' p99 at most 50 ms, beside the same 200 clients
// with get_proxy_status in place of the renames. And the same 200 clients
// with every kind of edit the page makes in place of the renames (renames,
// favourite marks, settings, DNS settings, a pool): each kind's p99 at most
// 500 ms, as edits queued together share a save, and the reads' p99 beside
// that of the clients reading only.
//
// BREVANTO_PROGRAM names another build of the program to measure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "json/text_writer.hpp"
#include "launched_program.hpp"
#include "realistic_links.hpp"

namespace {

using namespace brevanto;
using bench::BridgeConnection;
using bench::LaunchedProgram;
using bench::ScratchDir;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_nodes = 10'000;
constexpr int k_writers = 32;
constexpr auto k_window = std::chrono::seconds(4);

std::filesystem::path program() { return bench::program_path(BREVANTO_BUILT_PROGRAM); }

// One data folder with the pasted nodes for the whole run; each benchmark
// starts the program over it afresh.
const std::filesystem::path& filled_root() {
  static ScratchDir root;
  static const bool filled = [] {
    LaunchedProgram filling(program(), root.path());
    if (!filling.ready()) return false;
    std::string body = R"({"name":"机场订阅","content":)";
    json::append_json_string(body, bench::realistic_links(k_nodes));
    body += '}';
    return filling.call("add_subscription_text", std::move(body)).has_value();
  }();
  static const std::filesystem::path none;
  return filled ? root.path() : none;
}

// The ids of the nodes of the program launched over filled_root().
std::expected<nlohmann::json, std::string> node_ids(LaunchedProgram& running) {
  if (!running.ready()) return std::unexpected("the program printed no address line");
  auto listed = running.call("list_node_ids", "{}");
  if (!listed) return std::unexpected(listed.error());
  auto ids = nlohmann::json::parse(*listed);
  if (ids.size() < k_nodes) return std::unexpected("the store holds fewer nodes than pasted");
  return ids;
}

double percentile_ms(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

struct Measured {
  double p50_ms = 0;
  double p99_ms = 0;
  double reads = 0;
  double renames_per_s = 0;
  // In the mix: the p99 of get_proxy_status, get_settings, list_nodes_page.
  double kind_p99_ms[3] = {0, 0, 0};
};

// `command` read for the window (paced at one call every `pace`, or one after
// another when a call takes longer), with `writers` clients renaming nodes
// meanwhile (or, with `renaming` false, asking get_settings as fast). With
// `read` false only the writers run.
std::expected<Measured, std::string> measure(std::string_view command, std::chrono::microseconds pace, int writers,
                                             bool read = true, bool renaming = true) {
  // Launched only over the folder that holds the pasted nodes.
  if (filled_root().empty()) return std::unexpected("the nodes could not be pasted");
  LaunchedProgram running(program(), filled_root());
  auto listed = node_ids(running);
  if (!listed) return std::unexpected(listed.error());
  const auto& ids = *listed;
  // A first answer of each, so no figure holds a build nothing kept yet.
  (void)running.call(command, "{}");

  std::atomic<bool> stop{false};
  std::atomic<long> renames{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    const std::string id = ids[static_cast<std::size_t>(w) * 97].get<std::string>();
    threads.emplace_back([&, id] {
      BridgeConnection bridge(running.port(), running.secret());
      for (int round = 0; !stop; ++round) {
        const auto renamed =
            renaming
                ? bridge.call("rename_node", nlohmann::json{{"id", id}, {"name", "n" + std::to_string(round)}}.dump())
                : bridge.call("get_settings", "{}");
        ++(renamed ? renames : failures);
      }
    });
  }
  std::vector<double> samples;
  const auto began = Clock::now();
  const auto end = began + k_window;
  long renames_at_start = renames.load();
  while (Clock::now() < end) {
    const auto start = Clock::now();
    if (read) {
      auto answer = running.timed_call(command, "{}");
      if (!answer) {
        stop = true;
        for (auto& t : threads) t.join();
        return std::unexpected(answer.error());
      }
      samples.push_back(*answer * 1000.0);
    }
    std::this_thread::sleep_until(start + pace);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long renamed = renames.load() - renames_at_start;
  stop = true;
  for (auto& t : threads) t.join();
  if (failures.load() > 0) return std::unexpected(std::to_string(failures.load()) + " renames failed");
  Measured out;
  out.reads = static_cast<double>(samples.size());
  out.p50_ms = percentile_ms(samples, 0.50);
  out.p99_ms = percentile_ms(samples, 0.99);
  out.renames_per_s = static_cast<double>(renamed) / seconds;
  return out;
}

// 200 clients for the window, each making one call every `k_mix_pace`,
// turn by turn an edit (or, with no edit kinds, get_proxy_status),
// get_settings, list_nodes_page, get_proxy_status. Each client's edits go
// round the kinds, starting at a kind of its own. The figures of the reads,
// and of each kind of edit.
constexpr int k_mix_clients = 200;
constexpr auto k_mix_pace = std::chrono::milliseconds(50);
constexpr auto k_mix_window = std::chrono::seconds(10);
// The reads of the mix, by the index their figures are kept at.
constexpr std::pair<std::string_view, std::string_view> k_mix_reads[3] = {
    {"get_proxy_status", "{}"}, {"get_settings", "{}"}, {"list_nodes_page", R"({"offset":0,"limit":100})"}};

// What one edit of a kind asks, for a client's node and round.
struct EditKind {
  std::string_view command;
  std::string_view counter;  // the name its p99 is reported under
  std::function<std::string(const std::string& node_id, int round)> args;
};

struct MixMeasured {
  Measured reads;
  std::vector<double> edit_p99_ms;  // by kind
};

std::expected<MixMeasured, std::string> measure_mix(const std::vector<EditKind>& kinds) {
  // Launched only over the folder that holds the pasted nodes.
  if (filled_root().empty()) return std::unexpected("the nodes could not be pasted");
  LaunchedProgram running(program(), filled_root());
  auto listed = node_ids(running);
  if (!listed) return std::unexpected(listed.error());
  const auto& ids = *listed;
  std::atomic<long> renames{0};
  std::atomic<long> failures{0};
  std::mutex samples_mutex;
  std::string first_failure;
  std::vector<double> samples;
  std::vector<double> by_kind[3];
  std::vector<std::vector<double>> by_edit(kinds.size());
  const auto began = Clock::now();
  const auto end = began + k_mix_window;
  std::vector<std::thread> threads;
  for (int c = 0; c < k_mix_clients; ++c) {
    const std::string id = ids[static_cast<std::size_t>(c) * 47].get<std::string>();
    threads.emplace_back([&, id, c] {
      BridgeConnection bridge(running.port(), running.secret());
      std::vector<double> mine[3];
      std::vector<std::vector<double>> edits(kinds.size());
      std::string failure;
      // The clients start spread over one pace, as pages opened one by one.
      auto next = began + k_mix_pace * c / k_mix_clients;
      for (int round = c; Clock::now() < end; ++round) {
        std::this_thread::sleep_until(next);
        next += k_mix_pace;
        const int turn = round % 4;
        if (turn == 0 && !kinds.empty()) {
          const auto k = static_cast<std::size_t>(round / 4 + c) % kinds.size();
          auto t = bridge.timed_call(kinds[k].command, kinds[k].args(id, round));
          if (!t) {
            ++failures;
            if (failure.empty()) failure = std::string(kinds[k].command) + ": " + t.error();
          } else {
            edits[k].push_back(*t * 1000.0);
            ++renames;
          }
          continue;
        }
        const int kind = turn == 1 || turn == 2 ? turn : 0;
        auto t = bridge.timed_call(k_mix_reads[kind].first, std::string(k_mix_reads[kind].second));
        if (!t) {
          ++failures;
          if (failure.empty()) failure = std::string(k_mix_reads[kind].first) + ": " + t.error();
        } else {
          mine[kind].push_back(*t * 1000.0);
        }
      }
      std::lock_guard hold(samples_mutex);
      for (int k = 0; k < 3; ++k) {
        samples.insert(samples.end(), mine[k].begin(), mine[k].end());
        by_kind[k].insert(by_kind[k].end(), mine[k].begin(), mine[k].end());
      }
      for (std::size_t k = 0; k < kinds.size(); ++k) by_edit[k].insert(by_edit[k].end(), edits[k].begin(), edits[k].end());
      if (first_failure.empty()) first_failure = failure;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (failures.load() > 0) return std::unexpected(std::to_string(failures.load()) + " calls failed, first " + first_failure);
  MixMeasured out;
  out.reads.reads = static_cast<double>(samples.size());
  out.reads.p50_ms = percentile_ms(samples, 0.50);
  out.reads.p99_ms = percentile_ms(samples, 0.99);
  out.reads.renames_per_s = static_cast<double>(renames.load()) / seconds;
  for (int k = 0; k < 3; ++k) out.reads.kind_p99_ms[k] = percentile_ms(by_kind[k], 0.99);
  for (auto& edit : by_edit) out.edit_p99_ms.push_back(percentile_ms(edit, 0.99));
  return out;
}

std::expected<Measured, std::string> measure_mix(bool renaming) {
  std::vector<EditKind> kinds;
  if (renaming) {
    kinds.push_back({"rename_node", "p99_rename_ms", [](const std::string& id, int round) {
                       return nlohmann::json{{"id", id}, {"name", "m" + std::to_string(round)}}.dump();
                     }});
  }
  auto m = measure_mix(kinds);
  if (!m) return std::unexpected(m.error());
  return m->reads;
}

// Every kind of edit the page makes, each on what the program holds: the
// DNS settings as stored, and a pool made for the run.
std::expected<std::vector<EditKind>, std::string> every_edit_kind() {
  if (filled_root().empty()) return std::unexpected("the nodes could not be pasted");
  std::string dns;
  std::string pool;
  {
    LaunchedProgram running(program(), filled_root());
    if (!running.ready()) return std::unexpected("the program printed no address line");
    auto stored = running.call("get_dns_settings", "{}");
    if (!stored) return std::unexpected(stored.error());
    dns = *stored;
    auto pools = running.call("list_pools", "{}");
    if (!pools) return std::unexpected(pools.error());
    auto listed = nlohmann::json::parse(*pools);
    if (listed.empty()) {
      auto made = running.call("create_pool", R"({"name":"Mix","mode":{"mode":"keyword","include":["HK"]}})");
      if (!made) return std::unexpected(made.error());
      pool = nlohmann::json::parse(*made)["id"].get<std::string>();
    } else {
      pool = listed[0]["id"].get<std::string>();
    }
  }
  const auto settings = nlohmann::json::parse(dns);
  return std::vector<EditKind>{
      {"rename_node", "p99_rename_ms",
       [](const std::string& id, int round) {
         return nlohmann::json{{"id", id}, {"name", "m" + std::to_string(round)}}.dump();
       }},
      {"toggle_favorite_node", "p99_favorite_ms",
       [](const std::string& id, int) { return nlohmann::json{{"id", id}}.dump(); }},
      {"update_settings", "p99_update_settings_ms",
       [](const std::string&, int round) { return nlohmann::json{{"glassFrost", round % 8 < 4}}.dump(); }},
      {"update_dns_settings", "p99_update_dns_ms",
       [settings](const std::string&, int) { return nlohmann::json{{"settings", settings}, {"apply", false}}.dump(); }},
      {"update_pool", "p99_update_pool_ms",
       [pool](const std::string&, int round) {
         return nlohmann::json{{"id", pool},
                               {"name", "Mix " + std::to_string(round)},
                               {"mode", {{"mode", "keyword"}, {"include", {"HK"}}}}}
             .dump();
       }},
  };
}

constexpr std::chrono::microseconds k_settings_pace{500};
constexpr std::chrono::microseconds k_back_to_back{0};

// The floors, measured first in the same run.
Measured g_settings_alone, g_list_alone, g_one_writer, g_settings_loaded, g_list_loaded, g_mix_reads_only;

void report(benchmark::State& state, const Measured& m) {
  if (m.kind_p99_ms[0] > 0) {
    state.counters["p99_status_ms"] = m.kind_p99_ms[0];
    state.counters["p99_settings_ms"] = m.kind_p99_ms[1];
    state.counters["p99_page_ms"] = m.kind_p99_ms[2];
  }
  state.counters["p50_ms"] = m.p50_ms;
  state.counters["p99_ms"] = m.p99_ms;
  state.counters["reads"] = m.reads;
}

// Measures a floor once and keeps it for the figures that follow.
template <class Measure>
void measure_floor(benchmark::State& state, Measured& kept, Measure measure_it) {
  for (auto _ : state) {
    auto m = measure_it();
    if (!m) return state.SkipWithError(m.error().c_str());
    kept = *m;
    report(state, *m);
  }
}

void BM_BridgeGetSettingsAloneFloor(benchmark::State& state) {
  measure_floor(state, g_settings_alone, [] { return measure("get_settings", k_settings_pace, 0); });
}

void BM_BridgeListAllNodesAloneFloor(benchmark::State& state) {
  measure_floor(state, g_list_alone, [] { return measure("list_all_nodes", k_back_to_back, 0); });
}

// The same reads with 32 clients asking get_settings: the client load of
// the writers without their edits.
void BM_BridgeGetSettingsWith32ReadersFloor(benchmark::State& state) {
  measure_floor(state, g_settings_loaded,
                [] { return measure("get_settings", k_settings_pace, k_writers, true, false); });
}

void BM_BridgeListAllNodesWith32ReadersFloor(benchmark::State& state) {
  measure_floor(state, g_list_loaded, [] { return measure("list_all_nodes", k_back_to_back, k_writers, true, false); });
}

void BM_BridgeMix200ReadersOnlyFloor(benchmark::State& state) {
  measure_floor(state, g_mix_reads_only, [] { return measure_mix(false); });
}

void BM_BridgeRenamesOneWriterFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure("get_settings", k_settings_pace, 1, false);
    if (!m) return state.SkipWithError(m.error().c_str());
    g_one_writer = *m;
    state.counters["renames_per_s"] = m->renames_per_s;
  }
}

void BM_BridgeGetSettingsWith32Renamers(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure("get_settings", k_settings_pace, k_writers);
    if (!m) return state.SkipWithError(m.error().c_str());
    report(state, *m);
    state.counters["p99_floor_ms"] = std::min(2.0 * g_settings_alone.p99_ms, 20.0);
    state.counters["p99_loaded_floor_ms"] = std::min(2.0 * g_settings_loaded.p99_ms, 20.0);
    state.counters["renames_per_s"] = m->renames_per_s;
    state.counters["renames_per_s_floor"] = g_one_writer.renames_per_s;
  }
}

void BM_BridgeListAllNodesWith32Renamers(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure("list_all_nodes", k_back_to_back, k_writers);
    if (!m) return state.SkipWithError(m.error().c_str());
    report(state, *m);
    state.counters["p99_floor_ms"] = 1.5 * g_list_alone.p99_ms;
    state.counters["p99_loaded_floor_ms"] = 1.5 * g_list_loaded.p99_ms;
    state.counters["renames_per_s"] = m->renames_per_s;
    state.counters["renames_per_s_floor"] = g_one_writer.renames_per_s;
  }
}

void BM_BridgeMix200WithRenames(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure_mix(true);
    if (!m) return state.SkipWithError(m.error().c_str());
    report(state, *m);
    state.counters["p99_goal_ms"] = 50.0;
    state.counters["p99_reads_only_ms"] = g_mix_reads_only.p99_ms;
    state.counters["renames_per_s"] = m->renames_per_s;
  }
}

void BM_BridgeMix200WithEveryEditKind(benchmark::State& state) {
  for (auto _ : state) {
    auto kinds = every_edit_kind();
    if (!kinds) return state.SkipWithError(kinds.error().c_str());
    auto m = measure_mix(*kinds);
    if (!m) return state.SkipWithError(m.error().c_str());
    report(state, m->reads);
    state.counters["p99_goal_ms"] = 50.0;
    state.counters["p99_reads_only_ms"] = g_mix_reads_only.p99_ms;
    for (std::size_t k = 0; k < kinds->size(); ++k)
      state.counters[std::string((*kinds)[k].counter)] = m->edit_p99_ms[k];
    state.counters["p99_edit_goal_ms"] = 500.0;
    state.counters["edits_per_s"] = m->reads.renames_per_s;
  }
}

BENCHMARK(BM_BridgeGetSettingsAloneFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeListAllNodesAloneFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeGetSettingsWith32ReadersFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeListAllNodesWith32ReadersFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeMix200ReadersOnlyFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeRenamesOneWriterFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeGetSettingsWith32Renamers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeListAllNodesWith32Renamers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeMix200WithRenames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeMix200WithEveryEditKind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
