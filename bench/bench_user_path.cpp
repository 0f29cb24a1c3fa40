// The figures a user meets, measured on the user's path: the optimized
// program started fresh with a data folder of its own, driven over its bridge
// with realistic share links (see realistic_links.hpp). First calls and
// steady calls are reported apart, each beside a floor from the same run:
// - pasting 10,000 links as a subscription into a freshly started program
//   (then a second and a third paste beside it), beside the warm parse of
//   the same text over the same bridge in that launch and the parse in
//   process;
// - a Clash file of 10,000 proxies parsed over the bridge of a warm program,
//   beside the same parse in process, and as a user pastes it: after rests,
//   over fresh launches;
// - the links as one Base64 body beside the plain text, launch by launch;
// - the sing-box configuration of those nodes, five calls after a fresh
//   start, beside the same build in process from the store the program wrote;
// - the same configuration of 10,000 enabled nodes among 10,000 to 100,000
//   stored, beside its build in process, so its cost is seen to follow the
//   enabled nodes;
// - scale: the paste, the node list and the generation at 1,000 to 100,000
//   nodes (the node list first, kept, and kept still 17 s after the start),
//   with the resident memory of a program started over that store (per
//   node, beside an empty store).
//
// BREVANTO_PROGRAM names another build of the program to measure.
// BENCH_LOAD_THREADS=N keeps N threads spinning for the whole run (at most
// the cores less one), so the figures are also seen on a busy machine; the
// count is printed with them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clash_document.hpp"
#include "command_body.hpp"
#include "commands/subscription.hpp"
#include "config/config_generation.hpp"
#include "launched_program.hpp"
#include "quantiles.hpp"
#include "realistic_links.hpp"
#include "storage/store_data.hpp"
#include "storage/store_load.hpp"

namespace {

using namespace brevanto;
using bench::content_argument;
using bench::LaunchedProgram;
using bench::median;
using bench::quantile;
using bench::ScratchDir;

constexpr std::size_t k_links = 10'000;

std::filesystem::path program() { return bench::program_path(BREVANTO_BUILT_PROGRAM); }

const std::string& links_of(std::size_t count) {
  static std::map<std::size_t, std::string> made;
  auto [it, inserted] = made.try_emplace(count);
  if (inserted) it->second = bench::realistic_links(count);
  return it->second;
}

double ms(double seconds) { return seconds * 1000.0; }

// A ratio of one launch to another on a shared machine moves by a tenth or
// more: its median over the launches is printed with the lowest and highest
// beside it.
void ratio_counters(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  state.counters[name] = median(ratios);
  state.counters[name + "_lowest"] = quantile(ratios, 0);
  state.counters[name + "_highest"] = quantile(ratios, 1);
}

// The median time of `calls` calls of one command, in seconds, after `warm`
// untimed ones.
std::expected<double, std::string> warm_median(bench::LaunchedProgram& running, std::string_view command,
                                               const std::string& body, int warm, int calls) {
  for (int i = 0; i < warm; ++i) (void)running.call(command, body);
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    auto t = running.timed_call(command, body);
    if (!t) return std::unexpected(t.error());
    times.push_back(*t);
  }
  return median(times);
}

// A busy machine: threads that spin on arithmetic (no memory traffic to speak
// of) from the first benchmark to the end of the run, on the other cores.
class LoadGenerator {
 public:
  LoadGenerator() {
    const char* asked = std::getenv("BENCH_LOAD_THREADS");
    const long wanted = asked ? std::strtol(asked, nullptr, 10) : 0;
    const long most = std::max(1L, static_cast<long>(std::thread::hardware_concurrency()) - 1);
    const long count = std::clamp(wanted, 0L, most);
    benchmark::AddCustomContext("load_threads", std::to_string(count));
    for (long i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 88172645463325252ull;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~LoadGenerator() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

const LoadGenerator load_generator;

// A pasted subscription into a program started just before: the first add,
// then a second and a third beside it (counters), each a subscription of its
// own; then the warm parse of the same text over the same bridge, the floor
// of that launch's ratio. Each iteration is a fresh launch.
void BM_FreshProgramAddSubscriptionText(benchmark::State& state) {
  const std::string body = content_argument(links_of(k_links), "机场订阅");
  const std::string parse_body = content_argument(links_of(k_links));
  std::vector<double> first, second, third, warm, ratios;
  for (auto _ : state) {
    ScratchDir root;
    LaunchedProgram running(program(), root.path());
    if (!running.ready()) return state.SkipWithError("the program printed no address line");
    (void)running.idle_rss_kib();
    auto one = running.timed_call("add_subscription_text", body);
    if (!one) return state.SkipWithError(one.error().c_str());
    state.SetIterationTime(*one);
    auto two = running.timed_call("add_subscription_text", body);
    auto three = running.timed_call("add_subscription_text", body);
    if (!two || !three) return state.SkipWithError("a later add failed");
    auto parse = warm_median(running, "parse_subscription_text", parse_body, 3, 5);
    if (!parse) return state.SkipWithError(parse.error().c_str());
    first.push_back(ms(*one));
    second.push_back(ms(*two));
    third.push_back(ms(*three));
    warm.push_back(ms(*parse));
    ratios.push_back(*one / *parse);
  }
  state.counters["first_add_ms"] = median(first);
  state.counters["second_add_ms"] = median(second);
  state.counters["third_add_ms"] = median(third);
  state.counters["warm_parse_ms"] = median(warm);
  ratio_counters(state, "first_x_warm_parse", ratios);
  state.counters["text_MB"] = static_cast<double>(links_of(k_links).size()) / 1e6;
}

// The parse over the bridge of a warm program, and its floor: the same parse
// in this process.
void warm_program_parse(benchmark::State& state, const std::string& text) {
  ScratchDir root;
  LaunchedProgram running(program(), root.path());
  if (!running.ready()) return state.SkipWithError("the program printed no address line");
  const std::string body = content_argument(text);
  for (int i = 0; i < 3; ++i) (void)running.call("parse_subscription_text", body);
  for (auto _ : state) {
    auto t = running.timed_call("parse_subscription_text", body);
    if (!t) return state.SkipWithError(t.error().c_str());
    state.SetIterationTime(*t);
  }
}

void parse_in_process(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto result = commands::parse_subscription_text(text);
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result->data());
  }
}

// Floor: the same text parsed over the same bridge of a warm program.
void BM_WarmProgramParseSubscriptionText(benchmark::State& state) { warm_program_parse(state, links_of(k_links)); }

// Floor: the parse alone, in this process.
void BM_ParseSubscriptionTextInProcess(benchmark::State& state) { parse_in_process(state, links_of(k_links)); }

// A Clash file of 10,000 proxies parsed over the bridge, beside its parse in process.
void BM_WarmProgramParseClashFile(benchmark::State& state) { warm_program_parse(state, bench::clash_text()); }
void BM_ParseClashFileInProcess(benchmark::State& state) { parse_in_process(state, bench::clash_text()); }

// The Clash file as a user pastes it: into a program that has rested since
// its last call, so that it has given back the pages of the call before
// (a row of calls keeps them). Each iteration is a fresh launch, called five
// times half a second apart; the p90 is over every launch's calls.
void BM_FreshProgramParseClashFileAfterRests(benchmark::State& state) {
  const std::string body = content_argument(bench::clash_text());
  std::vector<double> calls, launches;
  for (auto _ : state) {
    ScratchDir root;
    LaunchedProgram running(program(), root.path());
    if (!running.ready()) return state.SkipWithError("the program printed no address line");
    std::vector<double> these;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto t = running.timed_call("parse_subscription_text", body);
      if (!t) return state.SkipWithError(t.error().c_str());
      these.push_back(ms(*t));
    }
    state.SetIterationTime(median(these) / 1000.0);
    calls.insert(calls.end(), these.begin(), these.end());
    launches.push_back(median(these));
  }
  state.counters["median_ms"] = median(calls);
  state.counters["p90_ms"] = quantile(calls, 0.9);
  state.counters["slowest_launch_ms"] = quantile(launches, 1);
}

// The same 10,000 links as one Base64 body, as many subscription servers
// send them, beside the plain text in the same launch: called in turn five
// times each after warming; the ratio is each launch's medians'. Each
// iteration is a fresh launch.
void BM_WarmProgramParseBase64Body(benchmark::State& state) {
  const std::string plain = content_argument(links_of(k_links));
  const std::string encoded = content_argument(subscription::encode_base64(links_of(k_links)));
  std::vector<double> plain_ms, encoded_ms, ratios;
  for (auto _ : state) {
    ScratchDir root;
    LaunchedProgram running(program(), root.path());
    if (!running.ready()) return state.SkipWithError("the program printed no address line");
    for (int i = 0; i < 3; ++i) {
      (void)running.call("parse_subscription_text", plain);
      (void)running.call("parse_subscription_text", encoded);
    }
    std::vector<double> p, e;
    for (int i = 0; i < 5; ++i) {
      auto tp = running.timed_call("parse_subscription_text", plain);
      auto te = running.timed_call("parse_subscription_text", encoded);
      if (!tp || !te) return state.SkipWithError("a parse failed");
      p.push_back(*tp);
      e.push_back(*te);
    }
    state.SetIterationTime(median(e));
    plain_ms.push_back(ms(median(p)));
    encoded_ms.push_back(ms(median(e)));
    ratios.push_back(median(e) / median(p));
  }
  state.counters["plain_ms"] = median(plain_ms);
  state.counters["base64_ms"] = median(encoded_ms);
  ratio_counters(state, "base64_x_plain", ratios);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The configuration five times over a program started fresh in `root`: the
// first call's time and the four later ones', in seconds.
struct FreshGenerations {
  double first = 0;
  std::array<double, 4> later{};
};

std::expected<FreshGenerations, std::string> fresh_generations(const std::filesystem::path& root) {
  LaunchedProgram running(program(), root);
  if (!running.ready()) return std::unexpected("the program printed no address line");
  (void)running.idle_rss_kib();
  FreshGenerations out;
  auto first = running.timed_call("generate_singbox_config", "{}");
  if (!first) return std::unexpected(first.error());
  out.first = *first;
  for (auto& later : out.later) {
    auto t = running.timed_call("generate_singbox_config", "{}");
    if (!t) return std::unexpected(t.error());
    later = *t;
  }
  return out;
}

// The floors' work: the build and its description in process, over a store
// loaded from the file a program wrote.
std::expected<void, std::string> build_in_process(const StoreData& data, const std::filesystem::path& data_dir) {
  auto preview = config::generate_config_preview(data, "0123456789abcdef0123456789abcdef", data_dir);
  if (!preview) return std::unexpected(preview.error());
  benchmark::DoNotOptimize(config::config_preview_json(*preview).data());
  return {};
}

// The configuration five times after a fresh start over 10,000 pasted nodes:
// the first call timed, the later ones as counters, and each launch's first
// call beside the median of its later ones. Each iteration is a fresh launch.
void BM_FreshProgramGenerateSingboxConfig(benchmark::State& state) {
  const std::string body = content_argument(links_of(k_links));
  std::vector<std::vector<double>> later(4);
  std::vector<double> firsts, steady, ratios;
  for (auto _ : state) {
    ScratchDir root;
    {
      LaunchedProgram filling(program(), root.path());
      if (!filling.ready() || !filling.call("add_subscription_text", body))
        return state.SkipWithError("the links could not be added");
    }
    auto calls = fresh_generations(root.path());
    if (!calls) return state.SkipWithError(calls.error().c_str());
    state.SetIterationTime(calls->first);
    for (std::size_t i = 0; i < later.size(); ++i) later[i].push_back(ms(calls->later[i]));
    const double steady_s = median(std::vector<double>(calls->later.begin(), calls->later.end()));
    firsts.push_back(ms(calls->first));
    steady.push_back(ms(steady_s));
    ratios.push_back(calls->first / steady_s);
  }
  for (std::size_t i = 0; i < later.size(); ++i)
    state.counters["call" + std::to_string(i + 2) + "_ms"] = median(later[i]);
  state.counters["first_ms"] = median(firsts);
  state.counters["steady_ms"] = median(steady);
  ratio_counters(state, "first_x_steady", ratios);
}

// Floor: the same build and its description in process, from the store file
// a program wrote for the same links.
void BM_GenerateSingboxConfigInProcess(benchmark::State& state) {
  ScratchDir root;
  {
    LaunchedProgram filling(program(), root.path());
    if (!filling.ready() || !filling.call("add_subscription_text", content_argument(links_of(k_links))))
      return state.SkipWithError("the links could not be added");
  }
  auto data = storage::load_store(root.path() / "data" / "data" / "store.json");
  if (!data) return state.SkipWithError(data.error().message().c_str());
  for (auto _ : state) {
    if (auto built = build_in_process(*data, root.path() / "data"); !built)
      return state.SkipWithError(built.error().c_str());
  }
}

// The configuration of 10,000 enabled nodes among N stored (the other
// subscriptions disabled), each iteration a fresh start over the same store:
// the first call timed, four later ones as a counter (their fastest), beside
// the in-process build of the same store. The first generation after the
// pastes, which also stores the controller secret (a save of the whole
// store), is a counter of its own.
void BM_GenerateEnabledAmongStored(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  ScratchDir root;
  double first_after_import = 0;
  {
    LaunchedProgram filling(program(), root.path());
    if (!filling.ready()) return state.SkipWithError("the program printed no address line");
    for (std::size_t added = 0; added < stored; added += k_links) {
      const auto name = "订阅 " + std::to_string(added / k_links + 1);
      if (!filling.call("add_subscription_text", content_argument(links_of(k_links), name)))
        return state.SkipWithError("the links could not be added");
    }
    auto generated = filling.timed_call("generate_singbox_config", "{}");
    if (!generated) return state.SkipWithError(generated.error().c_str());
    first_after_import = *generated;
  }
  auto data = storage::load_store(root.path() / "data" / "data" / "store.json");
  if (!data) return state.SkipWithError(data.error().message().c_str());
  std::vector<double> floor;
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (auto built = build_in_process(*data, root.path() / "data"); !built)
      return state.SkipWithError(built.error().c_str());
    floor.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  *data = StoreData{};  // the program measured next needs the memory, not this copy
  std::vector<double> firsts, later;
  for (auto _ : state) {
    auto calls = fresh_generations(root.path());
    if (!calls) return state.SkipWithError(calls.error().c_str());
    state.SetIterationTime(calls->first);
    firsts.push_back(calls->first);
    later.insert(later.end(), calls->later.begin(), calls->later.end());
  }
  const double floor_s = minimum(floor);
  state.counters["floor_ms"] = ms(floor_s);
  state.counters["first_ms"] = ms(minimum(firsts));
  state.counters["later_ms"] = ms(minimum(later));
  state.counters["first_x_floor"] = minimum(firsts) / floor_s;
  state.counters["later_x_floor"] = minimum(later) / floor_s;
  state.counters["first_after_import_ms"] = ms(first_after_import);
}

// Scale: N nodes pasted into a fresh program, 10,000 links a subscription
// (a subscription's text is capped), all the pastes together the iteration
// time; then the node list twice (the second from the kept answer), one
// generation, and the idle memory of a program started over that store,
// beside one started over an empty store.
void BM_Scale(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::size_t chunk = std::min(count, k_links);
  const std::string body = content_argument(links_of(chunk));
  for (auto _ : state) {
    long empty_rss = 0;
    ScratchDir root;
    {
      LaunchedProgram running(program(), root.path());
      if (!running.ready()) return state.SkipWithError("the program printed no address line");
      empty_rss = running.idle_rss_kib();
      double adding = 0;
      for (std::size_t added = 0; added < count; added += chunk) {
        auto add = running.timed_call("add_subscription_text", body);
        if (!add) return state.SkipWithError(add.error().c_str());
        adding += *add;
      }
      state.SetIterationTime(adding);
      state.counters["add_ms_per_1000"] = ms(adding) * 1000.0 / static_cast<double>(count);
    }
    const auto launched = std::chrono::steady_clock::now();
    LaunchedProgram running(program(), root.path());
    if (!running.ready()) return state.SkipWithError("the program printed no address line");
    const long start_rss = running.idle_rss_kib();
    auto list = running.timed_call("list_all_nodes", "{}");
    auto list_again = running.timed_call("list_all_nodes", "{}");
    // Past the first pass of the subscriptions' automatic update (15 s after
    // the start), which must leave the kept list as it is.
    std::this_thread::sleep_until(launched + std::chrono::seconds(17));
    running.reconnect();
    auto list_later = running.timed_call("list_all_nodes", "{}");
    auto generate = running.timed_call("generate_singbox_config", "{}");
    for (const auto* call : {&list, &list_again, &list_later, &generate}) {
      if (!*call) return state.SkipWithError(("a call failed: " + call->error()).c_str());
    }
    state.counters["list_first_ms"] = ms(*list);
    state.counters["list_kept_ms"] = ms(*list_again);
    state.counters["list_after_17s_ms"] = ms(*list_later);
    state.counters["generate_ms"] = ms(*generate);
    state.counters["empty_rss_MB"] = static_cast<double>(empty_rss) / 1024.0;
    state.counters["start_rss_MB"] = static_cast<double>(start_rss) / 1024.0;
    state.counters["KiB_per_node"] = static_cast<double>(start_rss - empty_rss) / static_cast<double>(count);
  }
}

// Five fresh launches, one an iteration: the counters give each figure's
// median over them.
void fresh_launches(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(BM_ParseSubscriptionTextInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmProgramParseSubscriptionText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseClashFileInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmProgramParseClashFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshProgramParseClashFileAfterRests)->Apply(fresh_launches);
BENCHMARK(BM_WarmProgramParseBase64Body)->Apply(fresh_launches);
BENCHMARK(BM_FreshProgramAddSubscriptionText)->Apply(fresh_launches);
BENCHMARK(BM_GenerateSingboxConfigInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshProgramGenerateSingboxConfig)->Apply(fresh_launches);
BENCHMARK(BM_GenerateEnabledAmongStored)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Scale)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
