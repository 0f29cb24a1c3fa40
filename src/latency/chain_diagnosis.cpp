/*
 * Turns a chain into a plan of outbound tags, then runs delay tests for those tags and one lookup
 * of the exit, and writes the outcomes as JSON. A plan function pairs each hop with a tag or
 * leaves it without one; run_chain_diagnosis starts one background task per distinct tag through a
 * ChainDiagRoute, awaits them in turn and reads results back by index. Failures travel as text
 * inside the outcomes. Tasks can outlive the call that started them, so they own what they use,
 * and exit lookups through the controller share one process-wide lock because they move a single
 * selector.
 */
#include "latency/chain_diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/background_threads.hpp"
#include "config/hop_chains.hpp"
#include "config/singbox/singbox_groups.hpp"
#include "domain/app_error.hpp"
#include "http/http_body.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "latency/exit_ip.hpp"
#include "latency/node_probe.hpp"
#include "log/app_log.hpp"

namespace brevanto::latency {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The fallback exit error of both plans; hop_copy_chain_plan prefers the builder's refusal text
// when there is one.
constexpr std::string_view k_no_exit = "链路未生成（存在失效跳）";
constexpr std::string_view k_no_exit_lookup = "mihomo 内核下无法查询链路出口的位置：其配置没有诊断入站";

// A blocking task on a background thread: a waiter that gives up leaves it
// to finish, and its outcome is dropped with the promise.
template <class T, class F>
std::future<T> start_task(F work) {
  // The closure shares ownership of the promise, so a task can still set its result after the
  // caller has dropped the future. A future taken from a promise does not block in its destructor,
  // unlike one from std::async, which is what lets a waiter walk away.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start_background_thread([promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      // An exception leaving a thread's function would end the process; stored here, it is
      // rethrown by get() in await_task, which turns it into text.
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

ProbeOutcome controller_delay(const controller::ClashApiClient& client, const std::string& tag, const std::string& url,
                              std::chrono::milliseconds timeout) {
  // The controller call takes whole milliseconds as 32 bits, so the default limit of 6000 ms is
  // passed as 6000.
  auto delay = controller::clash_api_delay(client, tag, url, static_cast<std::uint32_t>(timeout.count()));
  if (delay) return {.delay_ms = *delay};
  return {.error = format_app_error(delay.error())};
}

// Awaits one task: its value, or `late` after the limit, or `failed` + the
// failure's text.
template <class T>
std::expected<T, std::string> await_task(std::future<T>& future, std::chrono::milliseconds limit,
                                         std::string_view late, std::string_view failed) {
  // The limit counts from this call, not from the task's start. Reading the future only once it is
  // ready keeps get() from blocking past the limit.
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string(late));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failed) + e.what());
  } catch (...) {
    return std::unexpected(std::string(failed) + "unknown failure");
  }
}

// Two diagnoses would switch the one selector under each other: the switch
// and the lookup through it run one diagnosis at a time.
std::mutex& diag_selector_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The key is written even when there is no value, with null after it, so the reader of the JSON
// finds the same set of keys in every answer.
void write_optional(json::TextWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value); else w.null();
}
void write_optional(json::TextWriter& w, std::string_view key, const std::optional<std::uint32_t>& value) {
  w.key(key);
  if (value) w.unsigned_int(*value); else w.null();
}

// A missing key, a value of another type and an empty string all give none: an "asn" sent as a
// number is dropped, not converted.
std::optional<std::string> nonempty_string(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Serves both cores that have a controller. Delay tests take no lock and may overlap; only the
// exit lookup is serialized.
class ControllerChainRoute : public ChainDiagRoute {
 public:
  ControllerChainRoute(controller::ClashApiClient client, std::uint16_t diag_port)
      : client_(std::move(client)), diag_port_(diag_port) {}

  ProbeOutcome delay(const std::string& tag, const std::string& url, std::chrono::milliseconds timeout) override {
    return controller_delay(client_, tag, url, timeout);
  }
  std::expected<ExitGeo, std::string> exit_geo(const std::string& tag, const std::string& lang,
                                               const std::string& geo_url) override {
    // Port 0 stands for a core without a diagnosis inbound, as mihomo_chain_route passes it.
    // Answering before the lock means the selector is not touched.
    if (diag_port_ == 0) return std::unexpected(std::string(k_no_exit_lookup));
    // Held until the lookup has returned, since the selector must keep pointing at `tag` while the
    // request is under way. A task whose waiter gave up still holds it until it finishes.
    std::lock_guard lock(diag_selector_mutex());
    if (auto selected = controller::clash_api_select(client_, k_chain_diag_selector, tag); !selected) {
      return std::unexpected("切换诊断出口: " + format_app_error(selected.error()));
    }
    return lookup_exit_ip_geo(lang, geo_url, diag_port_);
  }

 private:
  // The route's own client, not a reference to the caller's, because tasks may use the route after
  // the diagnosis has returned.
  controller::ClashApiClient client_;
  std::uint16_t diag_port_;
};

// Lets a diagnosis run its normal path when no outbound can be reached: the plan's tests still
// become tasks, and each answers at once with the same reason.
class UnavailableChainRoute : public ChainDiagRoute {
 public:
  explicit UnavailableChainRoute(std::string why) : why_(std::move(why)) {}
  ProbeOutcome delay(const std::string&, const std::string&, std::chrono::milliseconds) override {
    return {.error = why_};
  }
  std::expected<ExitGeo, std::string> exit_geo(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(why_);
  }

 private:
  std::string why_;
};

// One hop of a chain as the plans read it: its node or pool, when the
// snapshot still has it.
struct HopSubject {
  const ProxyNode* node = nullptr;
  const NodePool* pool = nullptr;
  ChainHopPlan plan;
};

// Resolves each hop by id, in chain order, one subject per hop. The pointers and the map keys
// borrow from `snapshot`, which must outlive the result; where an id repeats, the first entry is
// used.
std::vector<HopSubject> hop_subjects(const ProxyChain& chain, const ChainDiagSnapshot& snapshot) {
  std::unordered_map<std::string_view, const ProxyNode*> nodes;
  for (const auto& node : snapshot.nodes) nodes.emplace(node.id, &node);
  std::unordered_map<std::string_view, const NodePool*> pools;
  for (const auto& pool : snapshot.pools) pools.emplace(pool.id, &pool);
  std::vector<HopSubject> out;
  for (const auto& hop : chain.hops) {
    HopSubject subject;
    if (const auto* node_hop = std::get_if<chain_hop::Node>(&hop)) {
      subject.plan.kind = "node";
      // The id serves as the label until the node is found, so a stale hop can still be told apart
      // in the result.
      subject.plan.label = node_hop->node_id;
      if (auto it = nodes.find(node_hop->node_id); it != nodes.end()) {
        subject.node = it->second;
        subject.plan.label = it->second->name;
      }
    } else {
      const auto& pool_hop = std::get<chain_hop::Pool>(hop);
      subject.plan.kind = "pool";
      subject.plan.label = pool_hop.pool_id;
      if (auto it = pools.find(pool_hop.pool_id); it != pools.end()) {
        subject.pool = it->second;
        subject.plan.label = it->second->name;
      }
    }
    subject.plan.stale = subject.node == nullptr && subject.pool == nullptr;
    out.push_back(std::move(subject));
  }
  return out;
}

}  // namespace

std::shared_ptr<ChainDiagRoute> singbox_chain_route(const controller::ClashApiClient& client, std::uint16_t diag_port) {
  return std::make_shared<ControllerChainRoute>(client, diag_port);
}

std::shared_ptr<ChainDiagRoute> mihomo_chain_route(const controller::ClashApiClient& client) {
  return std::make_shared<ControllerChainRoute>(client, 0);
}

std::shared_ptr<ChainDiagRoute> unavailable_chain_route(std::string why) {
  return std::make_shared<UnavailableChainRoute>(std::move(why));
}

// A stale hop gets neither tags nor errors, so it is reported with stale true and nulls. Without a
// chain the plan has no hops and only the exit error.
ChainDiagPlan singbox_chain_plan(const ChainDiagSnapshot& snapshot) {
  const ProxyChain empty;
  const ProxyChain& chain = snapshot.chain ? *snapshot.chain : empty;
  ChainDiagPlan out;
  auto subjects = hop_subjects(chain, snapshot);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    auto& plan = subjects[i].plan;
    if (subjects[i].node) {
      plan.solo_tag = probe_node_tag(subjects[i].node->id);
      plan.chained_tag = chain_hop_tag(chain.id, i);
    } else if (subjects[i].pool) {
      plan.solo_tag = chain_pool_tag(subjects[i].pool->id);
      // A pool at the entry has no hop before it, so its own group serves both tests and is tested
      // once. A node's two tags differ even at position 0: its probe tag and the hop tag for
      // position 0.
      plan.chained_tag = i == 0 ? plan.solo_tag : chain_hop_tag(chain.id, i);
    }
    out.hops.push_back(std::move(plan));
  }
  // Traffic leaves through the last hop as reached through the ones before it. A stale last hop
  // has no chained tag, which leaves the exit without one too.
  if (!out.hops.empty()) out.exit_tag = out.hops.back().chained_tag;
  out.exit_error = std::string(k_no_exit);
  return out;
}

// Solo and chained tests are settled separately: a chain the builder refuses still has its emitted
// nodes tested alone, while each hop's chained side carries the refusal.
ChainDiagPlan hop_copy_chain_plan(const ChainDiagSnapshot& snapshot, std::span<const std::string> document_tags,
                                  std::string_view core) {
  const ProxyChain empty;
  const ProxyChain& chain = snapshot.chain ? *snapshot.chain : empty;
  const config::NodeIndex index(snapshot.nodes, document_tags);
  // The builders' own plan, so the copies tested are the ones the document has.
  const auto built = config::plan_hop_chains(std::span(&chain, 1), index, core);
  std::optional<std::string> refusal;
  if (auto it = built.refusals.find(chain.id); it != built.refusals.end()) refusal = it->second;
  std::vector<std::string> copy_tags;
  for (const auto& copy : built.copies) copy_tags.push_back(copy.tag);

  ChainDiagPlan out;
  auto subjects = hop_subjects(chain, snapshot);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    auto& plan = subjects[i].plan;
    const auto* node = subjects[i].node;
    // The index is built from the same snapshot.nodes that the subject was found in. A node counts
    // as testable only when it is emitted in the running document.
    if (node && index.is_emitted(*index.find(node->id))) {
      plan.solo_tag = index.tag_of(*index.find(node->id));
    } else if (!plan.stale) {
      plan.solo_error = node ? fmt::format("节点不在本次 {} 配置中", core)
                             : fmt::format("{} 内核下链路的跳点只能是节点，不能是节点池", core);
    }
    if (refusal) {
      plan.chained_error = *refusal;
    } else {
      // The entry hop is dialed directly and has no copy, which shifts the copies by one: with
      // three hops, hop 1 takes copy 0 and hop 2 takes copy 1. A count that did not match would
      // throw from at().
      plan.chained_tag = i == 0 ? plan.solo_tag : std::optional<std::string>(copy_tags.at(i - 1));
    }
    out.hops.push_back(std::move(plan));
  }
  if (auto it = built.exit_tags.find(chain.id); it != built.exit_tags.end()) out.exit_tag = it->second;
  out.exit_error = refusal.value_or(std::string(k_no_exit));
  return out;
}

// Order is by first appearance: solo tags, then chained tags, then the exit. An exit tag equal to
// the last hop's chained tag is therefore not listed again.
std::vector<std::string> chain_plan_tags(const ChainDiagPlan& plan) {
  std::vector<std::string> tags;
  const auto add = [&](const std::optional<std::string>& tag) {
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
  };
  for (const auto& hop : plan.hops) add(hop.solo_tag);
  for (const auto& hop : plan.hops) add(hop.chained_tag);
  add(plan.exit_tag);
  return tags;
}

// Both tag functions forward to the configuration's own, so a plan names outbounds exactly as the
// generated documents do.
std::string chain_pool_tag(std::string_view pool_id) { return config::pool_group_tag(pool_id); }
std::string chain_hop_tag(std::string_view chain_id, std::size_t position) {
  return config::chain_copy_tag(chain_id, position);
}

// Optional fields without a value become null. The keys are camelCase here, while
// lookup_exit_ip_geo reads the service's snake_case ones.
std::string exit_geo_json(const ExitGeo& geo) {
  json::TextWriter w;
  w.begin_object();
  w.key("ip");
  w.string(geo.ip);
  write_optional(w, "country", geo.country);
  write_optional(w, "countryCode", geo.country_code);
  write_optional(w, "region", geo.region);
  write_optional(w, "city", geo.city);
  write_optional(w, "asn", geo.asn);
  write_optional(w, "asnOrganization", geo.asn_organization);
  write_optional(w, "organization", geo.organization);
  write_optional(w, "timezone", geo.timezone);
  w.end_object();
  return w.take();
}

std::expected<ExitGeo, std::string> lookup_exit_ip_geo(std::string_view lang, std::string_view geo_url,
                                                       std::uint16_t proxy_port, std::string_view proxy_account) {
  const auto account = proxy_account.empty() ? std::string() : std::string(proxy_account) + "@";
  // The query is appended directly, so `geo_url` is expected without one. The 12 s total stays
  // under the default geo_wait of 20 s, which also has to cover waiting for the selector lock and
  // switching it.
  http::HttpRequest request{.url = std::string(geo_url) + "?lang=" + std::string(lang),
                      .headers = {"Accept: application/json"},
                      .proxy = "http://" + account + "127.0.0.1:" + std::to_string(proxy_port),
                      .connect_timeout = std::chrono::seconds(5),
                      .timeout = std::chrono::seconds(12)};
  auto response = http::read_body_limited(request, "geoip answer too large", 256 * 1024);
  if (!response) {
    if (response.error().kind == http::HttpFailureKind::Body) return std::unexpected("body: " + response.error().text);
    return std::unexpected(response.error().text);
  }
  // Tested before the general status check, which would otherwise report it as a bare "status code
  // 403" without the advice to change the exit node.
  if (response->status == 403) return std::unexpected(std::string("tarvex 拒绝了该出口（403）——可更换出口节点后重试"));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("status code " + std::to_string(response->status));
  }
  auto body = json::parse_json(response->body);
  if (!body) return std::unexpected("geoip json: " + body.error().message());
  if (!body->is_object()) return std::unexpected(std::string("geoip 响应缺少 ip"));
  auto ip = nonempty_string(*body, "ip");
  // The address is the one required field; without it the answer counts as a failure, while the
  // others may be absent.
  if (!ip) return std::unexpected(std::string("geoip 响应缺少 ip"));
  return ExitGeo{.ip = std::move(*ip),
                 .country = nonempty_string(*body, "country"),
                 .country_code = nonempty_string(*body, "country_code"),
                 .region = nonempty_string(*body, "region"),
                 .city = nonempty_string(*body, "city"),
                 .asn = nonempty_string(*body, "asn"),
                 .asn_organization = nonempty_string(*body, "asn_organization"),
                 .organization = nonempty_string(*body, "organization"),
                 .timezone = nonempty_string(*body, "timezone")};
}

ChainDiagOptions default_chain_diag_options() {
  ChainDiagOptions options;
  options.exit_ip_page = "https://api.ip.sb/ip";
  options.geo_url = std::string(exit_geo_url());
  return options;
}

// Starts all the tests before awaiting the first, so they run side by side. The plan should come
// from the same snapshot: labels and tags are read from the plan, the chain's name and the probe
// URL from the snapshot.
std::string run_chain_diagnosis(const std::shared_ptr<ChainDiagRoute>& route, const ChainDiagPlan& plan,
                                const ChainDiagSnapshot& snapshot, const ChainDiagOptions& options) {
  const auto start = SteadyClock::now();
  const ProxyChain empty;
  const ProxyChain& chain = snapshot.chain ? *snapshot.chain : empty;
  append_app_log(LogLevel::Info, "chain_diag",
                 fmt::format("开始诊断链路「{}」（{} 跳）", chain.name, chain.hops.size()));

  // Each distinct outbound is tested once, whichever hops share it.
  std::vector<std::future<ProbeOutcome>> tasks;
  std::unordered_map<std::string, std::size_t> task_of;
  // Returns an index into `tasks`, not a pointer, because the vector moves its futures as it
  // grows. Two hops with the same tag get the same index and later read the same outcome; no tag
  // gives none.
  const auto schedule = [&](const std::optional<std::string>& tag) -> std::optional<std::size_t> {
    if (!tag) return std::nullopt;
    if (auto it = task_of.find(*tag); it != task_of.end()) return it->second;
    // The route, tag, URL and limit are captured by value, since the task may still be running
    // after this function has returned.
    tasks.push_back(start_task<ProbeOutcome>([route, tag = *tag, url = snapshot.probe_url, t = options.probe_timeout] {
      return route->delay(tag, url, t);
    }));
    task_of.emplace(*tag, tasks.size() - 1);
    return tasks.size() - 1;
  };
  std::vector<std::optional<std::size_t>> solo_refs, chained_refs;
  for (const auto& hop : plan.hops) solo_refs.push_back(schedule(hop.solo_tag));
  for (const auto& hop : plan.hops) chained_refs.push_back(schedule(hop.chained_tag));

  std::optional<std::future<ProbeOutcome>> exit_delay;
  std::optional<std::future<std::expected<ExitGeo, std::string>>> exit_geo;
  // The exit has its own delay test even when its tag is already scheduled, because the target
  // differs: the exit page, not the probe URL.
  if (plan.exit_tag) {
    exit_delay = start_task<ProbeOutcome>([route, tag = *plan.exit_tag, url = options.exit_ip_page,
                                           t = options.probe_timeout] { return route->delay(tag, url, t); });
    // Only the first two letters count, without regard to ASCII case: "ZH_tw" becomes "zh" and
    // asks for "zh-CN", while "fr" or an empty locale asks for "en".
    std::string locale = snapshot.locale.substr(0, 2);
    for (auto& c : locale)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string lang = locale == "zh" ? "zh-CN" : "en";
    exit_geo = start_task<std::expected<ExitGeo, std::string>>(
        [route, tag = *plan.exit_tag, lang, url = options.geo_url] { return route->exit_geo(tag, lang, url); });
  }

  std::vector<ProbeOutcome> outcomes;
  outcomes.reserve(tasks.size());
  for (auto& task : tasks) {
    // Waits add up only for tasks that are still running: while one is awaited the others go on,
    // so later ones are often ready at once. With the default limit, three stuck tests take up to
    // 42 s together.
    auto outcome = await_task(task, options.task_wait, "探测超时", "probe task failed: ");
    outcomes.push_back(outcome ? *outcome : ProbeOutcome{.error = outcome.error()});
  }
  ProbeOutcome tarvex{.error = plan.exit_error};
  if (exit_delay) {
    auto outcome = await_task(*exit_delay, options.task_wait, "tarvex 探测超时", "tarvex task failed: ");
    tarvex = outcome ? *outcome : ProbeOutcome{.error = outcome.error()};
  }
  std::optional<ExitGeo> geo;
  // Starts as the plan's reason and stays so when there is no exit to look up; a finished lookup
  // replaces or clears it.
  std::optional<std::string> ip_error = plan.exit_error;
  if (exit_geo) {
    // Two layers of result: the outer one fails when the task timed out or threw, the inner one
    // when the lookup itself answered with an error.
    auto outcome = await_task(*exit_geo, options.geo_wait, "出口探测超时", "exit-ip task failed: ");
    if (!outcome) {
      ip_error = outcome.error();
    } else if (!*outcome) {
      ip_error = outcome->error();
    } else {
      geo = **outcome;
      ip_error.reset();
    }
  }

  json::TextWriter w;
  w.begin_object();
  w.key("hops");
  w.begin_array();
  for (std::size_t i = 0; i < plan.hops.size(); ++i) {
    const auto& hop = plan.hops[i];
    // solo_refs and chained_refs run parallel to plan.hops. A hop without a tag takes the plan's
    // error in place of an outcome, and null for both fields if the plan gave none.
    const auto solo = solo_refs[i] ? outcomes[*solo_refs[i]] : ProbeOutcome{.error = hop.solo_error};
    const auto chained = chained_refs[i] ? outcomes[*chained_refs[i]] : ProbeOutcome{.error = hop.chained_error};
    w.begin_object();
    w.key("label");
    w.string(hop.label);
    w.key("kind");
    w.string(hop.kind);
    w.key("stale");
    w.boolean(hop.stale);
    write_optional(w, "soloMs", solo.delay_ms);
    write_optional(w, "soloError", solo.error);
    write_optional(w, "chainedMs", chained.delay_ms);
    write_optional(w, "chainedError", chained.error);
    w.end_object();
  }
  w.end_array();
  w.key("exit");
  w.begin_object();
  w.key("geo");
  // exit_geo_json returns a finished object, so it is inserted as it is; passing it to string()
  // would quote it.
  if (geo) w.raw(exit_geo_json(*geo)); else w.null();
  write_optional(w, "ipError", ip_error);
  write_optional(w, "tarvexMs", tarvex.delay_ms);
  write_optional(w, "tarvexError", tarvex.error);
  w.end_object();
  w.end_object();

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  append_app_log(LogLevel::Info, "chain_diag", fmt::format("链路「{}」诊断完成，耗时 {} ms", chain.name, took));
  return w.take();
}

std::string diagnose_chain_json(const controller::ClashApiClient& client, const ChainDiagSnapshot& snapshot,
                                const ChainDiagOptions& options) {
  // The diagnosis port matters only to the route, so it is handed over here; run_chain_diagnosis
  // does not read it from the options.
  return run_chain_diagnosis(singbox_chain_route(client, options.diag_port), singbox_chain_plan(snapshot), snapshot,
                             options);
}

}  // namespace brevanto::latency
