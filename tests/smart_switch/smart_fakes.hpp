// Fakes for the smart-switch engine's tests: the application (store, runtime,
// node selection, latency writes), the probes answered from tables, a clock
// moved by hand and the engine's log lines.
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/client.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::testing {

using latency::LatencyProgress;

class FakeSmartClock final : public smart_switch::SmartClock {
 public:
  smart_switch::SmartInstant now() const override { return t; }
  // A constant that advance() does not touch, so a test can compare the stamp on a written row for
  // equality.
  std::uint64_t unix_ms() const override { return 1700000000000; }
  void advance(std::chrono::seconds d) { t += d; }

  smart_switch::SmartInstant t = smart_switch::SmartInstant{} + std::chrono::hours(1000);
};

// The config is Trojan whatever `protocol` says, so a test that picks another protocol changes
// that field alone.
inline ProxyNode smart_node(std::string id, std::string name, std::optional<std::uint32_t> latency = std::nullopt,
                            Protocol protocol = Protocol::Trojan) {
  ProxyNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.protocol = protocol;
  n.server = "127.0.0.1";
  n.port = 443;
  n.config = proto::Trojan{.password = "pw"};
  n.latency_ms = latency;
  return n;
}

struct SelectCall {
  std::string id;
  bool hard_failure = false;
};
struct LiveSwitchCall {
  std::string selector, tag;
};

class FakeSmartHost final : public smart_switch::SmartHost {
 public:
  FakeSmartHost() {
    store.settings.auto_select = AutoSelectMode::Smart;
    store.settings.probe_url = "https://probe.example/generate_204";
    // The patrol does not probe without a client. The fake prober ignores the one it is handed, so
    // no probe goes out through it.
    runtime.client = controller::clash_api_client_new("127.0.0.1", 9, "");
  }

  smart_switch::SmartStoreCopy read_store() override { return store; }
  std::optional<smart_switch::SmartStoreCopy> try_read_store() override {
    if (store_busy) return std::nullopt;
    return store;
  }
  // The count goes up before the callback, which therefore gets 1 on the first read. The mode is
  // read after it, so a callback that changes the store decides what this very read returns.
  AutoSelectMode read_auto_select() override {
    ++auto_select_reads;
    if (on_auto_select_read) on_auto_select_read(auto_select_reads);
    return store.settings.auto_select;
  }
  std::vector<RuleSet> read_rule_sets() override { return rule_sets; }
  std::optional<std::string> stored_node_name(const std::string& id) override {
    for (const auto& n : store.nodes)
      if (n.id == id) return n.name;
    return std::nullopt;
  }
  bool core_running() override { return running; }
  bool core_transitioning() override { return false; }
  smart_switch::SmartRuntimeCopy read_runtime() override { return runtime; }
  std::optional<smart_switch::SmartRuntimeCopy> try_read_runtime() override {
    if (runtime_busy) return std::nullopt;
    return runtime;
  }
  // An empty optional means the runtime is busy, an empty map that none of the tags has traffic.
  // Tags without an entry are left out rather than given zeros.
  std::optional<std::unordered_map<std::string, smart_switch::SmartTraffic>> try_traffic(
      const std::vector<std::string>& tags, std::uint64_t) override {
    if (runtime_busy) return std::nullopt;
    std::unordered_map<std::string, smart_switch::SmartTraffic> out;
    for (const auto& tag : tags)
      if (auto found = traffic.find(tag); found != traffic.end()) out.emplace(tag, found->second);
    return out;
  }
  // The call is recorded before it is answered, so refused selections show up in `selects` too.
  std::expected<bool, std::string> select_node(const std::string& id, bool hard_failure) override {
    selects.push_back({id, hard_failure});
    // A scripted answer, even a true one, leaves current_node_id as it was. Only the default path
    // moves the store to the new node, which later reads then return.
    if (select_answer) return *select_answer;
    store.settings.current_node_id = id;
    return true;
  }
  std::expected<bool, std::string> live_switch(const std::string& selector, const std::string& tag,
                                               bool) override {
    live_switches.push_back({selector, tag});
    if (live_switch_answer) return *live_switch_answer;
    return true;
  }
  bool write_latencies(std::span<const latency::LatencyProgress> rows) override {
    // Refuses the whole batch and keeps none of it. Accepted batches pile up in `written` across
    // rounds, in the order they came.
    if (write_busy) return false;
    written.insert(written.end(), rows.begin(), rows.end());
    return true;
  }

  smart_switch::SmartStoreCopy store;
  smart_switch::SmartRuntimeCopy runtime;
  std::vector<RuleSet> rule_sets;
  std::map<std::string, smart_switch::SmartTraffic> traffic;  // by outbound tag
  bool running = true;
  bool store_busy = false;
  bool runtime_busy = false;
  bool write_busy = false;
  int auto_select_reads = 0;
  std::function<void(int)> on_auto_select_read;
  // Empty means the default success. A set value answers every call until the test resets it, and
  // can be true, false or an error.
  std::optional<std::expected<bool, std::string>> select_answer;
  std::optional<std::expected<bool, std::string>> live_switch_answer;
  std::vector<SelectCall> selects;
  std::vector<LiveSwitchCall> live_switches;
  std::vector<latency::LatencyProgress> written;
};

struct ProbeCall {
  bool ordered = false;  // the ordered probing (ping pass), else a plain batch
  std::vector<std::string> ids;
  std::uint64_t timeout_ms = 0;
  std::size_t concurrency = 0;
};

// Answers by node id: `ping` for the ordered probing, `verify` for plain
// batches; a node missing from its table fails. `answer` overrides both.
class FakeSmartProber final : public smart_switch::SmartProber {
 public:
  std::vector<latency::LatencyProgress> ordered(const std::optional<controller::ClashApiClient>&,
                                       std::span<const ProxyNode> nodes, std::string_view, std::uint64_t timeout_ms,
                                       std::size_t concurrency) override {
    return run(true, nodes, timeout_ms, concurrency);
  }
  std::vector<latency::LatencyProgress> batch(const std::optional<controller::ClashApiClient>&,
                                     std::span<const ProxyNode> nodes, std::string_view, std::uint64_t timeout_ms,
                                     std::size_t concurrency) override {
    return run(false, nodes, timeout_ms, concurrency);
  }

  std::map<std::string, std::uint32_t> ping, verify;
  // Nodes that get no row, as when the core went away under their probe.
  std::set<std::string> unmeasured;
  // Gets the call as well as the node, so it can answer by timeout or by kind of probing.
  // Returning nothing fails the node; nodes in `unmeasured` never reach it.
  std::function<std::optional<std::uint32_t>(const ProbeCall&, const ProxyNode&)> answer;
  std::vector<ProbeCall> calls;
  std::function<void()> on_call;

 private:
  std::vector<latency::LatencyProgress> run(bool ordered, std::span<const ProxyNode> nodes, std::uint64_t timeout_ms,
                                   std::size_t concurrency) {
    ProbeCall call{.ordered = ordered, .timeout_ms = timeout_ms, .concurrency = concurrency};
    for (const auto& n : nodes) call.ids.push_back(n.id);
    calls.push_back(call);
    // Runs after the call is recorded and before the rows are built, so a hook that edits the
    // tables or `unmeasured` affects this same call.
    if (on_call) on_call();
    std::vector<latency::LatencyProgress> rows;
    for (const auto& n : nodes) {
      // No row at all is different from a failed row: the result can be shorter than `nodes`, so
      // rows have to be matched by id and not by position.
      if (unmeasured.contains(n.id)) continue;
      std::optional<std::uint32_t> ms;
      if (answer) {
        ms = answer(call, n);
      } else {
        const auto& table = ordered ? ping : verify;
        if (auto found = table.find(n.id); found != table.end()) ms = found->second;
      }
      latency::LatencyProgress row{.id = n.id, .name = n.name, .method = ordered ? "tcp" : "clash_api", .latency_ms = ms};
      // A failed row carries both an empty latency and an error text.
      if (!ms) row.error = "timeout";
      rows.push_back(row);
    }
    return rows;
  }
};

struct LogLine {
  LogLevel level;
  std::string text;
};

// The engine with its fakes; `lines` holds what it logged.
struct SmartRig {
  FakeSmartHost host;
  FakeSmartProber prober;
  FakeSmartClock clock;
  std::vector<LogLine> lines;
  // Declared last: members are built in order of declaration, so the fakes and `lines` exist
  // before the engine receives them, and the engine is destroyed first. The log callback holds
  // `this`, so the rig has to stay where it was built.
  smart_switch::SmartEngine engine{host, prober, clock,
                               [this](LogLevel level, std::string text) { lines.push_back({level, std::move(text)}); }};

  bool logged(std::string_view text) const {
    return std::ranges::any_of(lines, [&](const LogLine& l) { return l.text == text; });
  }
  std::size_t count_logged(std::string_view text) const {
    return std::ranges::count_if(lines, [&](const LogLine& l) { return l.text == text; });
  }
  // Compares the enum values, so it relies on LogLevel being declared from least to most severe.
  std::vector<std::string> texts_at_least(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level >= level) out.push_back(l.text);
    return out;
  }
};

}  // namespace brevanto::testing
