/*
 * Connects the smart-switch engine to the application's store, runtime and page events. The loop
 * watches core_transition and is_core_running and runs its jobs on the engine, which reads and
 * switches through AppSmartHost and measures through the prober. Measured latencies go back to the
 * store through write_latencies, which also tells the page. Host methods hand out copies, and no
 * guard taken in them outlives the call. Until install_smart_switch has run, the free start and
 * stop functions do nothing.
 */
#include "app/smart_switch.hpp"

#include <algorithm>

#include "app/app_handle.hpp"
#include "app/controller_access.hpp"
#include "app/mode_transitions.hpp"
#include "app/runtime_status.hpp"
#include "app/smart_rules.hpp"
#include "app/state.hpp"
#include "base/clock.hpp"
#include "runtime/node_activity.hpp"
#include "smart_switch/smart_engine.hpp"
#include "smart_switch/smart_loop.hpp"
#include "storage/latency_writeback.hpp"
#include "storage/store_queries.hpp"

namespace brevanto {
namespace {

using smart_switch::SmartRuntimeCopy;
using smart_switch::SmartStoreCopy;

SmartStoreCopy copy_store(const StoreData& store) {
  return {.settings = store.settings, .nodes = storage::enabled_subscription_nodes(store)};
}

// The try_ methods answer nullopt when the lock they try is held, so a caller can skip a round;
// their read_ counterparts have no such answer. The state is referenced and must outlive the host.
class AppSmartHost final : public smart_switch::SmartHost {
 public:
  AppSmartHost(AppState& state, SmartEmitFn emit) : state_(state), emit_(std::move(emit)) {}

  SmartStoreCopy read_store() override { return copy_store(*state_.store.read()); }
  std::optional<SmartStoreCopy> try_read_store() override {
    auto store = state_.store.try_read(storage::PoisonReport::Short);
    if (!store) return std::nullopt;
    return copy_store(**store);
  }
  AutoSelectMode read_auto_select() override { return state_.store.read()->settings.auto_select; }
  std::vector<RuleSet> read_rule_sets() override { return state_.store.read()->rule_sets; }
  // Copies the name out, because the store guard ends with the call. Nullopt means that no stored
  // node has this id.
  std::optional<std::string> stored_node_name(const std::string& id) override {
    auto store = state_.store.read();
    auto found = std::ranges::find_if(store->nodes, [&](const StoredNode& n) { return n.node.id == id; });
    if (found == store->nodes.end()) return std::nullopt;
    return found->node.name;
  }
  bool core_running() override { return is_core_running(state_); }
  bool core_transitioning() override { return state_.core_transition.load(); }
  SmartRuntimeCopy read_runtime() override {
    SmartRuntimeCopy copy;
    // The guard is a temporary released at the end of this statement, so the client below is
    // looked up without this call holding the runtime.
    copy.kind = state_.runtime.lock()->core.kind;
    copy.client = running_clash_api_client(state_);
    return copy;
  }
  std::optional<SmartRuntimeCopy> try_read_runtime() override {
    SmartRuntimeCopy copy;
    {
      // The inner scope drops the guard before the client is looked up, as in read_runtime.
      auto runtime = try_lock_runtime(state_);
      if (!runtime) return std::nullopt;
      copy.kind = (*runtime)->core.kind;
    }
    copy.client = running_clash_api_client(state_);
    return copy;
  }
  std::optional<std::unordered_map<std::string, smart_switch::SmartTraffic>> try_traffic(
      const std::vector<std::string>& tags, std::uint64_t window_ms) override {
    // Nullopt says the runtime was busy; an empty map says it was read but gave no figures for
    // these tags.
    auto runtime = try_lock_runtime(state_);
    if (!runtime) return std::nullopt;
    const auto stats = runtime::node_traffic_stats((*runtime)->traffic, tags, window_ms, system_clock().now_ms());
    std::unordered_map<std::string, smart_switch::SmartTraffic> out;
    for (const auto& [tag, s] : stats) {
      out.emplace(tag, smart_switch::SmartTraffic{.connections = s.events,
                                              .failed_connections = s.failures,
                                              .destinations = s.targets,
                                              .failed_destinations = s.failed_targets,
                                              .failure_streak = s.failure_streak});
    }
    return out;
  }
  std::expected<bool, std::string> select_node(const std::string& id, bool hard_failure) override {
    // The `false` marks the choice as not the user's, which brings the runtime's auto_select check
    // into play; a refusal comes back as the error text.
    auto selection = apply_node_selection(state_, id, false, hard_failure);
    if (!selection) return std::unexpected(selection.error());
    // A choice the core could not take live is reported as such; the engine
    // does not restart cores to follow its own choices.
    return selection->switched_live;
  }
  std::expected<bool, std::string> live_switch(const std::string& selector, const std::string& node_tag,
                                               bool close_connections) override {
    // Unlike select_node, this names the selector itself and passes the live switch's answer on
    // unchanged.
    return live_switch_node(state_, selector, node_tag, close_connections);
  }
  bool write_latencies(std::span<const latency::LatencyProgress> rows) override {
    std::vector<storage::LatencyResult> results;
    for (const auto& row : rows) {
      // A row without an id names no stored node to write to, so it is left out.
      if (row.id.empty()) continue;
      // The division drops the remainder: a `tested` of 1999 gives a latency_at of 1.
      results.push_back({.id = row.id, .name = row.name, .latency_ms = row.latency_ms,
                         .latency_at = static_cast<std::int64_t>(row.tested / 1000), .method = row.method});
    }
    // False means only that the write failed. The event goes out after the write has succeeded and
    // only when it reports changes, so a write that changed nothing answers true in silence. The
    // emit function is tested because calling an empty std::function throws.
    auto written = storage::persist_smart_probe_latencies(shared_store(state_), results);
    if (!written) return false;
    if (!written->empty() && emit_) emit_(storage::k_node_latency_changed_event, storage::latency_changes_json(*written));
    return true;
  }

 private:
  AppState& state_;
  SmartEmitFn emit_;
};

// Adapts the engine to the interface the state holds. The AppHandle is ignored because the engine
// reaches the application through its host; the engine must be alive whenever a rule is evaluated.
class EngineRuleEvaluator final : public SmartRuleEvaluator {
 public:
  explicit EngineRuleEvaluator(smart_switch::SmartEngine& engine) : engine_(engine) {}
  void evaluate_saved_rule(AppHandle&, const Rule& rule) override { engine_.evaluate_saved_rule(rule); }

 private:
  smart_switch::SmartEngine& engine_;
};

}  // namespace

// Members are built in declaration order, whatever the initializer list says: the engine takes
// references to host and prober, and the loop's jobs call the engine. The jobs capture `this`, so
// an Impl must stay at one address, which the unique_ptr in SmartSwitch ensures.
struct SmartSwitch::Impl {
  // A null prober selects the batch prober, with core_answers as its check on the client; a null
  // waiter selects the steady one. A given waiter is not owned and must outlive the loop.
  Impl(AppState& state, SmartEmitFn emit, std::unique_ptr<smart_switch::SmartProber> given_prober,
       smart_switch::EngineWaiter* waiter)
      : host(make_app_smart_host(state, std::move(emit))),
        prober(given_prober ? std::move(given_prober)
                            : smart_switch::make_latency_batch_prober(
                                  [&state](const controller::ClashApiClient& client) { return core_answers(state, client); })),
        engine(*host, *prober),
        loop(
            smart_switch::EngineLook{.transitioning = [&state] { return state.core_transition.load(); },
                                 .core_running = [&state] { return is_core_running(state); }},
            smart_switch::EngineJobs{
                .bootstrap = [this](std::stop_token stop) { return engine.on_core_started_smart(stop); },
                .tick = [this](std::stop_token stop) { return engine.smart_patrol_tick(stop); },
                .smart_rules = [this](std::stop_token stop) { return engine.evaluate_smart_pools(stop); }},
            waiter ? *waiter : smart_switch::steady_engine_waiter()) {}

  std::unique_ptr<smart_switch::SmartHost> host;
  std::unique_ptr<smart_switch::SmartProber> prober;
  smart_switch::SmartEngine engine;
  // Declared last so that it is destroyed first, while the engine its jobs use still exists.
  smart_switch::SmartSwitchLoop loop;
};

std::unique_ptr<smart_switch::SmartHost> make_app_smart_host(AppState& state, SmartEmitFn emit) {
  return std::make_unique<AppSmartHost>(state, std::move(emit));
}

SmartSwitch::SmartSwitch(AppState& state, SmartEmitFn emit, std::unique_ptr<smart_switch::SmartProber> prober,
                         smart_switch::EngineWaiter* waiter)
    : impl_(std::make_unique<Impl>(state, std::move(emit), std::move(prober), waiter)) {}

// The two nulls select the real prober and waiter in Impl.
SmartSwitch::SmartSwitch(AppState& state, SmartEmitFn emit) : SmartSwitch(state, std::move(emit), nullptr, nullptr) {}

// Stops the loop while impl_ is still whole, since a running job may be using the engine. An
// earlier stop_loop does no harm here.
SmartSwitch::~SmartSwitch() { stop_loop(); }

smart_switch::SmartEngine& SmartSwitch::engine() { return impl_->engine; }
void SmartSwitch::start_loop() { impl_->loop.start(); }
void SmartSwitch::stop_loop() { impl_->loop.stop(); }

// The switch is built first because the evaluator keeps a reference to its engine. The emit
// closure refers to `app`, which must therefore outlive the switch.
void install_smart_switch(AppHandle& app, AppState& state) {
  state.smart_switch = std::make_unique<SmartSwitch>(
      state, [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); });
  state.smart_rule_evaluator = std::make_unique<EngineRuleEvaluator>(state.smart_switch->engine());
}

void start_smart_switch_loop(AppState& state) {
  if (state.smart_switch) state.smart_switch->start_loop();
}

void stop_smart_switch_loop(AppState& state) {
  if (state.smart_switch) state.smart_switch->stop_loop();
}

}  // namespace brevanto
