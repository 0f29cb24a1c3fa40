/*
 * Measures many nodes in parallel and turns each outcome into a latency row. run_latency_batch
 * spreads the nodes over worker threads; each node goes through follow_core, which calls run_task
 * for one probe and asks CoreFollower for a new controller when the core went away under it.
 * run_task consults the probe cache, takes the key's semaphore, then a global permit, and only
 * then probes. Semaphores and permits are process-wide, so concurrent batches share them.
 * probe_nodes_ordered puts a direct batch and a controller batch together in request order.
 */
#include "latency/latency_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_set>

#include "config/probe_cache.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"

namespace brevanto::latency {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::counting_semaphore<k_global_probe_permits>& global_probe_permits() {
  static std::counting_semaphore<k_global_probe_permits> permits(k_global_probe_permits);
  return permits;
}

// The mutex guards the map only and is never held during a probe. Tasks share ownership of a
// semaphore, so one that waits on it keeps it alive after its map entry is erased.
struct KeyLocks {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<std::binary_semaphore>> by_key;
};

KeyLocks& probe_key_locks() {
  static KeyLocks locks;
  return locks;
}

// A negative clock reading becomes 0, since the cast alone would turn -1 into a huge time.
std::uint64_t now_ms(const Clock& clock) {
  const auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Releases what a task took even when its probe throws.
struct Permits {
  // Set only while the semaphore is really held, because the destructor releases whatever is here.
  std::shared_ptr<std::binary_semaphore> key;
  bool global = false;
  ~Permits() {
    if (global) global_probe_permits().release();
    if (key) key->release();
  }
};

// Whether the core behind `controller` is there to measure through.
bool core_serves(const BatchOptions& options, const controller::ClashApiClient& controller) {
  // The flag is tested first, so the callback is not asked about a controller already dropped.
  return controller.is_alive() && (!options.core_serves || options.core_serves(controller));
}

// One node's probe through `controller` (none: directly). None when the
// core behind the controller went away while it ran: the row would measure
// the core's end or restart, so it is neither answered nor cached.
std::optional<LatencyProgress> run_task(const ProxyNode& node, const BatchOptions& options,
                                        const std::optional<controller::ClashApiClient>& controller,
                                        std::uint64_t timeout_ms, const Clock& clock) {
  ProbeArgs args{.node_id = node.id,
                 .node_name = node.name,
                 .node_tag = probe_node_tag(node.id),
                 .probe_url = options.probe_url,
                 .server = node.server,
                 .port = node.port,
                 .server_dns = node.server_dns,
                 .controller = controller,
                 .timeout_ms = timeout_ms};
  // Decided before the cache and the semaphores, so this row takes no permit and is not cached.
  if (is_quic_only(node.protocol) && !controller) {
    LatencyProgress row{.id = node.id, .name = node.name, .method = "unsupported",
                        .error = std::string(k_quic_unsupported_error), .tested = now_ms(clock)};
    return row;
  }
  // A controller dropped before the probe began can measure nothing of the node.
  if (controller && !controller->is_alive()) return std::nullopt;
  const auto key = probe_key(node, controller, options.probe_url, timeout_ms);
  // Looked up before any waiting, so a cached row comes back even while all permits are taken.
  if (options.use_cache) {
    if (auto cached = config::probe_cache_lookup(key)) return *cached;
  }
  Permits permits;
  {
    auto& locks = probe_key_locks();
    std::lock_guard lock(locks.mutex);
    auto& entry = locks.by_key[key];
    if (!entry) entry = std::make_shared<std::binary_semaphore>(1);
    permits.key = entry;
  }
  // Kept outside permits until acquire returns; otherwise an exception in between would release a
  // semaphore this task never took.
  auto key_semaphore = permits.key;
  permits.key.reset();
  const auto start = SteadyClock::now();
  // The key comes before the global permit, so tasks queued behind a busy key use up none of the
  // 30 permits that other nodes could probe with.
  key_semaphore->acquire();
  permits.key = key_semaphore;
  const auto key_wait = SteadyClock::now() - start;
  if (options.use_cache) {
    // A probe of the same key may have finished while this task waited.
    if (auto cached = config::probe_cache_lookup(key)) return *cached;
  }
  const auto permit_start = SteadyClock::now();
  global_probe_permits().acquire();
  permits.global = true;
  const auto probe_start = SteadyClock::now();
  const auto permit_wait = probe_start - permit_start;

  auto row = options.probe ? options.probe(args) : probe_node(args, clock);
  // Only a probe without a latency raises the question: a measured latency stands even if the core
  // stops right afterwards.
  const bool core_went_away = controller && !row.latency_ms && !core_serves(options, *controller);

  const auto end = SteadyClock::now();
  // Counts the waits as well as the probe: 3 s for the key, 1 s for a permit and 1.5 s of probing
  // make 5.5 s and are logged.
  const auto total = end - start;
  if (total > std::chrono::seconds(5)) {
    append_app_log(LogLevel::Debug, "probe",
                   fmt::format("slow probe: key_wait={} permit_wait={} probe={} total={}",
                               format_probe_duration(key_wait), format_probe_duration(permit_wait),
                               format_probe_duration(end - probe_start), format_probe_duration(total)));
  }
  // Stored while the key is still held, so the next task waiting for it can find the row in its
  // second lookup. This happens even with use_cache off, which only stops reading.
  if (!core_went_away) config::probe_cache_store(key, row);
  {
    auto& locks = probe_key_locks();
    std::lock_guard lock(locks.mutex);
    auto it = locks.by_key.find(key);
    // Erasing keeps the map from growing with every key ever probed. The pointers are compared
    // because a later task may have put a new semaphore under this key after an earlier erase, and
    // that entry must stay.
    if (it != locks.by_key.end() && it->second == key_semaphore) locks.by_key.erase(it);
  }
  if (core_went_away) return std::nullopt;
  return row;
}

// Follows the batch's core across its restarts: the first wait for a core
// starts an allowance of k_core_return_wait that the core's return renews,
// and a core found gone for good (no transition under way and none running
// for a moment, or not back in time) ends every wait after it at once.
class CoreFollower {
 public:
  explicit CoreFollower(const BatchOptions& options) : options_(options) {}

  // The controller the batch starts with: the given one, else the one of
  // the core that runs, else, while the core is changing, that of the core
  // it brings up; none when no core is there to measure through.
  std::optional<controller::ClashApiClient> first_controller() {
    // A given controller wins over the running core's. Without core_run there is nothing to
    // follow, and an empty controller means direct probes.
    if (options_.controller || !options_.core_run) return options_.controller;
    auto run = options_.core_run();
    if (run.controller && core_serves(options_, *run.controller)) return run.controller;
    if (!run.changing) return std::nullopt;
    return next_controller();
  }

  // The controller of the core that runs now, waiting for one while the
  // core is away; none when it does not come back.
  std::optional<controller::ClashApiClient> next_controller() {
    if (!options_.core_run) return std::nullopt;
    // Taken on entry, so the allowance runs from the start of the wait and not from the first
    // poll's end.
    const auto now = SteadyClock::now();
    {
      std::lock_guard lock(mutex_);
      if (gone_) return std::nullopt;
    }
    // Belongs to this call alone and is cleared whenever a change is under way, so only an
    // unbroken idle stretch counts towards k_gone_after.
    std::optional<SteadyClock::time_point> idle_since;
    while (true) {
      auto run = options_.core_run();
      if (run.controller && core_serves(options_, *run.controller)) {
        std::lock_guard lock(mutex_);
        // The core is back, so the next restart gets a full allowance again.
        deadline_.reset();
        return run.controller;
      }
      const auto at = SteadyClock::now();
      if (run.changing) {
        idle_since.reset();
      } else if (!idle_since) {
        idle_since = at;
      }
      {
        std::lock_guard lock(mutex_);
        // The first waiting worker sets the deadline for all: if one starts waiting at 0 s and
        // another at 20 s, both give up at 30 s.
        if (!deadline_) deadline_ = now + k_core_return_wait;
        // gone_ is read again because another worker may have given up while this one slept.
        if (gone_ || at >= *deadline_ || (idle_since && at - *idle_since >= k_gone_after)) {
          gone_ = true;
          return std::nullopt;
        }
      }
      std::this_thread::sleep_for(k_poll);
    }
  }

 private:
  // A core neither running nor changing this long has stopped, not restarted.
  static constexpr auto k_gone_after = std::chrono::milliseconds(500);
  static constexpr auto k_poll = std::chrono::milliseconds(25);

  // Only a reference, so the options must outlive the follower.
  const BatchOptions& options_;
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> deadline_;
  bool gone_ = false;
};

// A node's row through the batch's core (`controller`), measured again
// through the core that runs after each restart that met its probe; none
// when the core did not come back.
std::optional<LatencyProgress> follow_core(const ProxyNode& node, const BatchOptions& options, CoreFollower& follower,
                                           std::optional<controller::ClashApiClient> controller,
                                           std::uint64_t timeout_ms, const Clock& clock) {
  // Without a controller run_task always returns a row, so only probes through a core get as far
  // as waiting for the next one.
  while (true) {
    if (auto row = run_task(node, options, controller, timeout_ms, clock)) return row;
    controller = follower.next_controller();
    if (!controller) return std::nullopt;
  }
}

}  // namespace

std::string probe_key(const ProxyNode& node, const std::optional<controller::ClashApiClient>& controller,
                      std::string_view probe_url, std::uint64_t timeout_ms) {
  if (controller) {
    return fmt::format("clash|{}|{}|{}|{}|{}|{}", controller->base_url, controller->secret, node.id,
                       probe_node_tag(node.id), probe_url, timeout_ms);
  }
  // Server and port are in the direct key, so a changed address is measured afresh. The probe url
  // is left out because a direct connection does not use it.
  return fmt::format("tcp|{}|{}|{}|{}", node.id, node.server, node.port, timeout_ms);
}

std::vector<LatencyProgress> run_latency_batch(std::span<const ProxyNode> nodes, const BatchOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const std::uint64_t timeout_ms = options.timeout_ms.value_or(k_default_probe_timeout_ms);
  // At least one worker and no more than there are nodes: 0 becomes 1, and 30 with 4 nodes becomes
  // 4.
  const std::size_t workers = std::min(std::max<std::size_t>(options.concurrency, 1), nodes.size());
  if (nodes.empty()) return {};

  // One slot per input position keeps the input order whatever order the probes finish in.
  std::vector<std::optional<LatencyProgress>> rows(nodes.size());
  std::vector<LatencyProgress> failures;
  std::mutex done_mutex;  // serialises the sink and the failure list
  std::atomic<std::size_t> next{0};
  CoreFollower follower(options);
  const auto first = follower.first_controller();

  const auto worker = [&] {
    while (true) {
      const std::size_t index = next.fetch_add(1);
      if (index >= nodes.size()) return;
      try {
        // Each node starts with the batch's first controller. Once that one is no longer alive,
        // run_task gives up before probing and follow_core moves on to the current core.
        auto row = follow_core(nodes[index], options, follower, first, timeout_ms, clock);
        // Taken after the probe, so probes run in parallel, but held during the callbacks: a slow
        // callback holds up the other workers' results.
        std::lock_guard lock(done_mutex);
        if (!row) {
          if (options.on_unmeasured) options.on_unmeasured(nodes[index]);
          continue;
        }
        if (options.on_row) options.on_row(*row);
        rows[index] = std::move(*row);
      } catch (const std::exception& e) {
        // Unwinding has already released the lock taken in the try block, so locking again here
        // cannot deadlock. An exception from on_row also ends up here, and the node then has a
        // failure row instead of its own.
        std::lock_guard lock(done_mutex);
        failures.push_back(LatencyProgress{.method = "error",
                                           .error = std::string("join error: ") + e.what(),
                                           .tested = now_ms(clock)});
      } catch (...) {
        std::lock_guard lock(done_mutex);
        failures.push_back(LatencyProgress{.method = "error",
                                           .error = std::string("join error: task failed"),
                                           .tested = now_ms(clock)});
      }
    }
  };
  {
    // The jthreads join at the end of this block, so the rows and failures below are read with no
    // worker left.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    // Counts from 1 because the calling thread is itself a worker.
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
    worker();
  }
  std::vector<LatencyProgress> out;
  out.reserve(nodes.size());
  for (auto& row : rows)
    if (row) out.push_back(std::move(*row));
  for (auto& failure : failures) out.push_back(std::move(failure));
  return out;
}

std::unordered_map<std::string, LatencyProgress> rows_by_node_id(std::span<const LatencyProgress> first,
                                                                 std::span<const LatencyProgress> second) {
  std::unordered_map<std::string, LatencyProgress> out;
  out.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second})
    for (const auto& row : *list) out.insert_or_assign(row.id, row);
  return out;
}

std::vector<LatencyProgress> probe_nodes_ordered(const std::optional<controller::ClashApiClient>& controller,
                                                 std::span<const ProxyNode> nodes, std::string_view probe_url,
                                                 std::uint64_t timeout_ms, std::size_t concurrency,
                                                 const ProbeFn& probe,
                                                 CoreServesFn core_serves) {
  if (nodes.empty()) return {};
  std::vector<ProxyNode> pingable, quic;
  // The two groups lose the request order here; the loop over nodes at the end restores it by id.
  for (const auto& node : nodes) (is_quic_only(node.protocol) ? quic : pingable).push_back(node);
  std::vector<LatencyProgress> first, second;
  if (!pingable.empty()) {
    first = run_latency_batch(pingable, BatchOptions{.timeout_ms = timeout_ms, .concurrency = concurrency,
                                                     .probe = probe});
  }
  // Needs no lock of its own: the batch calls on_unmeasured one at a time and has joined its
  // threads before the set is read.
  std::unordered_set<std::string> unmeasured;
  if (!quic.empty()) {
    second = run_latency_batch(
        quic, BatchOptions{.timeout_ms = timeout_ms,
                           .concurrency = concurrency,
                           .probe_url = std::string(probe_url),
                           .controller = controller,
                           .probe = probe,
                           .core_serves = std::move(core_serves),
                           .on_unmeasured = [&](const ProxyNode& node) { unmeasured.insert(node.id); }});
  }
  const auto by_id = rows_by_node_id(first, second);
  std::vector<LatencyProgress> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) {
    if (auto it = by_id.find(node.id); it != by_id.end()) {
      // Copied, not moved, because the same id may be requested twice.
      out.push_back(it->second);
    } else if (!unmeasured.contains(node.id)) {
      // Reached when a task threw: its failure row has no id, so the lookup by node id misses it.
      out.push_back(LatencyProgress{.id = node.id, .name = node.name, .method = "error",
                                    .error = std::string("missing probe result"),
                                    .tested = now_ms(system_clock())});
    }
  }
  return out;
}

std::string batch_method_summary(std::span<const LatencyProgress> rows) {
  if (rows.empty()) return "none";
  for (const auto& row : rows)
    if (row.method != rows.front().method) return "mixed";
  return rows.front().method;
}

std::string latency_progress_json(const LatencyProgress& row) {
  json::TextWriter w;
  w.begin_object();
  w.key("id");
  w.string(row.id);
  w.key("name");
  w.string(row.name);
  w.key("latency_ms");
  if (row.latency_ms) w.unsigned_int(*row.latency_ms); else w.null();
  w.key("error");
  if (row.error) w.string(*row.error); else w.null();
  w.key("tested_at");
  // The row holds milliseconds and the JSON whole seconds: 1999 becomes 1.
  w.unsigned_int(row.tested / 1000);
  w.key("method");
  w.string(row.method);
  w.end_object();
  return w.take();
}

std::string format_probe_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  // Largest unit first, and digits is the number of zeros in size, the width to which the
  // remainder is padded.
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    // The padding keeps leading zeros: 1'050'000 ns leaves 50'000, written as "050000" and trimmed
    // to "05", which gives "1.05ms"; unpadded it would read "1.5ms".
    auto fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  // Below 1000 ns there is no fraction, and zero or a negative duration gives "0ns".
  return std::to_string(ns) + "ns";
}

}  // namespace brevanto::latency
