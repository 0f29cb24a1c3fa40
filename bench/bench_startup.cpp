// Start-up as a user meets it: the optimized program launched headless, timed
// from exec to its address line on standard output, and its resident memory
// (VmRSS) once it has gone idle; for a first run (empty data folder), a small
// existing data folder (the one a first run leaves), a store of 10,000 nodes
// as the program writes it, and one whose 10,000 nodes the load cannot read
// and holds back (a warning each). Each figure stands beside a floor from the
// same run: a process that only prints a line, and one that reads the same
// store file first.
//
// BREVANTO_PROGRAM names another build of the program to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "generated_store.hpp"
#include "launched_program.hpp"
#include "storage/data_dir.hpp"
#include "storage/store_file.hpp"

namespace {

using namespace brevanto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() { return bench::program_path(BREVANTO_BUILT_PROGRAM); }

using bench::isolated_env;
using bench::ScratchDir;
using bench::vm_rss_kib;

struct Launch {
  double seconds_to_line = 0;  // exec to the first line on standard output
  long idle_rss_kib = 0;
};

// Starts `argv`, waits for its first output line, waits until its VmRSS has
// stayed the same for a while (or a few seconds have passed), then ends it.
std::optional<Launch> launch(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const auto started = Clock::now();
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  Launch result;
  bool got_line = false;
  std::string seen;
  const auto deadline = started + std::chrono::seconds(20);
  while (!got_line && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find('\n') != std::string::npos) {
      result.seconds_to_line = std::chrono::duration<double>(Clock::now() - started).count();
      got_line = true;
    }
  }
  if (got_line) {
    // Idle: the resident size unchanged for 300 ms, at most 4 s after the line.
    long last = -1;
    auto steady_since = Clock::now();
    const auto idle_deadline = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < idle_deadline) {
      const long now = vm_rss_kib(pid).value_or(0);
      if (now != last) {
        last = now;
        steady_since = Clock::now();
      } else if (Clock::now() - steady_since >= std::chrono::milliseconds(300)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.idle_rss_kib = last;
  }
  ::kill(pid, SIGTERM);
  // Output drained so that a program writing at its end never blocks.
  for (char buf[512]; ::read(out[0], buf, sizeof buf) > 0;) {
  }
  int status = 0;
  const auto wait_deadline = Clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > wait_deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(out[0]);
  if (!got_line) return std::nullopt;
  return result;
}

StoreData large_store() { return bench::generated_store(10'000); }

const std::string& large_store_text() {
  static const std::string text = *storage::store_file_text(large_store());
  return text;
}

// The same nodes, none of them readable: every other one of a protocol this
// program does not know, the rest with a port that is not a number. The load
// holds each back with a warning and the file keeps them as they are.
const std::string& held_back_store_text() {
  static const std::string text = [] {
    StoreData data = large_store();
    const auto root = nlohmann::json::parse(large_store_text());
    bool unknown_type = true;
    for (auto node : root.at("nodes")) {
      if (unknown_type) {
        node["protocol"] = "carrier-pigeon";
      } else {
        node["port"] = "eighty";
      }
      unknown_type = !unknown_type;
      data.held_back.nodes.push_back(node.dump());
    }
    data.nodes.clear();
    return *storage::store_file_text(data);
  }();
  return text;
}

enum class Folder { Empty, Small, Large, HeldBack };

const std::string* store_text_of(Folder folder) {
  if (folder == Folder::Large) return &large_store_text();
  if (folder == Folder::HeldBack) return &held_back_store_text();
  return nullptr;
}

// One data folder per benchmark: a small one is what a first run leaves; the
// large ones hold a 10,000-item store and have been opened once by the
// program, so that what is measured is an ordinary later start.
struct Prepared {
  ScratchDir root;
  std::vector<std::string> env;
  fs::path store_path;
};

std::unique_ptr<Prepared> prepare(Folder folder) {
  auto p = std::make_unique<Prepared>();
  p->env = isolated_env(p->root.path());
  p->store_path = p->root.path() / "data" / "data" / "store.json";
  if (const auto* text = store_text_of(folder)) {
    fs::create_directories(p->store_path.parent_path());
    std::ofstream(p->store_path, std::ios::binary) << *text;
  }
  if (folder != Folder::Empty) (void)launch({program().string(), "--headless"}, p->env);
  return p;
}

void report(benchmark::State& state, const std::vector<Launch>& runs) {
  if (runs.empty()) return state.SkipWithError("the program printed no address line");
  std::vector<long> rss;
  for (const auto& r : runs) rss.push_back(r.idle_rss_kib);
  std::sort(rss.begin(), rss.end());
  state.counters["idle_rss_MB"] = static_cast<double>(rss[rss.size() / 2]) / 1024.0;
}

void BM_Program(benchmark::State& state, Folder folder) {
  std::unique_ptr<Prepared> prepared;
  if (folder != Folder::Empty) prepared = prepare(folder);
  std::vector<Launch> runs;
  for (auto _ : state) {
    // A first run each time: a fresh empty folder.
    std::unique_ptr<Prepared> fresh = folder == Folder::Empty ? prepare(folder) : nullptr;
    const Prepared& p = fresh ? *fresh : *prepared;
    auto r = launch({program().string(), "--headless"}, p.env);
    if (!r) return state.SkipWithError("the program printed no address line");
    state.SetIterationTime(r->seconds_to_line);
    runs.push_back(*r);
  }
  report(state, runs);
}

void BM_Floor(benchmark::State& state, Folder folder) {
  const auto p = std::make_unique<Prepared>();
  p->env = isolated_env(p->root.path());
  std::vector<std::string> args{BREVANTO_STARTUP_FLOOR};
  if (const auto* text = store_text_of(folder)) {
    const auto file = p->root.path() / "store.json";
    std::ofstream(file, std::ios::binary) << *text;
    args.push_back(file.string());
  }
  std::vector<Launch> runs;
  for (auto _ : state) {
    auto r = launch(args, p->env);
    if (!r) return state.SkipWithError("the floor printed nothing");
    state.SetIterationTime(r->seconds_to_line);
    runs.push_back(*r);
  }
  report(state, runs);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minimum);
  b->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_Floor, print_a_line, Folder::Empty)->Apply(configure);
BENCHMARK_CAPTURE(BM_Program, first_run, Folder::Empty)->Apply(configure);
BENCHMARK_CAPTURE(BM_Program, small_folder, Folder::Small)->Apply(configure);
BENCHMARK_CAPTURE(BM_Floor, read_10000_node_store, Folder::Large)->Apply(configure);
BENCHMARK_CAPTURE(BM_Program, store_of_10000_nodes, Folder::Large)->Apply(configure);
BENCHMARK_CAPTURE(BM_Floor, read_10000_held_back_store, Folder::HeldBack)->Apply(configure);
BENCHMARK_CAPTURE(BM_Program, store_of_10000_held_back_nodes, Folder::HeldBack)->Apply(configure);

}  // namespace
