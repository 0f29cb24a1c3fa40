// Diagnosis of one proxy chain through the running core: every hop tested
// alone and through the hops before it (delay tests of the outbounds the
// configuration carries for them), and where the chain's traffic leaves.
// Under sing-box the controller tests the outbounds and the exit is looked up
// through the diagnosis inbound after its selector is pointed at the chain's
// exit; under mihomo the controller tests the proxies the document built for
// the hops; under Xray, which has no controller, a short-lived Xray of the
// running document serves one inbound per outbound (latency/xray_chain_route).
// Nothing is stored.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/client.hpp"
#include "domain/chain.hpp"
#include "domain/node.hpp"

namespace brevanto::latency {

struct ExitGeo {
  std::string ip;
  std::optional<std::string> country, country_code, region, city, asn, asn_organization, organization, timezone;
};

// {"ip","country","countryCode","region","city","asn","asnOrganization","organization","timezone"}
std::string exit_geo_json(const ExitGeo& geo);

// The exit's geolocation from the first exit-IP service, asked through the
// HTTP proxy 127.0.0.1:`proxy_port` (the core's diagnosis inbound), logged in
// with `proxy_account` ("user:password") when it is not empty. Blocking.
std::expected<ExitGeo, std::string> lookup_exit_ip_geo(std::string_view lang, std::string_view geo_url,
                                                       std::uint16_t proxy_port, std::string_view proxy_account = {});

struct ChainDiagSnapshot {
  std::optional<ProxyChain> chain;
  std::vector<NodePool> pools;
  std::vector<ProxyNode> nodes;  // of enabled subscriptions
  std::string probe_url;
  std::string locale;
};

struct ChainDiagOptions {
  std::chrono::milliseconds probe_timeout{6000};
  std::chrono::milliseconds task_wait{14'000};  // per awaited delay test
  std::chrono::milliseconds geo_wait{20'000};
  std::string exit_ip_page;  // the delay test's target for the exit
  std::string geo_url;
  std::uint16_t diag_port = 26486;
};
// The build's services and the configuration's diagnosis inbound.
ChainDiagOptions default_chain_diag_options();

inline constexpr std::string_view k_chain_diag_selector = "chain-diag";

struct ProbeOutcome {
  std::optional<std::uint32_t> delay_ms;
  std::optional<std::string> error;
};

// How one diagnosis reaches the outbounds of the running core. Used from
// several threads at once, and kept alive by every task still using it.
class ChainDiagRoute {
 public:
  virtual ~ChainDiagRoute() = default;
  // One delay test of the outbound `tag` against `url`. Blocking.
  virtual ProbeOutcome delay(const std::string& tag, const std::string& url, std::chrono::milliseconds timeout) = 0;
  // The geolocation of where traffic through `tag` leaves. Blocking.
  virtual std::expected<ExitGeo, std::string> exit_geo(const std::string& tag, const std::string& lang,
                                                       const std::string& geo_url) = 0;
};

// The running sing-box core's controller: its delay tests, and the exit
// through the diagnosis selector and inbound on `diag_port`.
std::shared_ptr<ChainDiagRoute> singbox_chain_route(const controller::ClashApiClient& client, std::uint16_t diag_port);
// The running mihomo core's controller: its delay tests; its document has no
// inbound to look the exit up through.
std::shared_ptr<ChainDiagRoute> mihomo_chain_route(const controller::ClashApiClient& client);

// Every test answers `why`: the core's outbounds cannot be reached.
std::shared_ptr<ChainDiagRoute> unavailable_chain_route(std::string why);

// What a diagnosis tests for each hop and the exit: an outbound's tag, or
// why there is none to test.
struct ChainHopPlan {
  std::string label;
  std::string kind;  // "node" or "pool"
  bool stale = false;
  std::optional<std::string> solo_tag, chained_tag;
  std::optional<std::string> solo_error, chained_error;  // when the tag is none
};
struct ChainDiagPlan {
  std::vector<ChainHopPlan> hops;
  std::optional<std::string> exit_tag;
  std::string exit_error;  // when exit_tag is none
};

// The outbounds of the generated sing-box document.
ChainDiagPlan singbox_chain_plan(const ChainDiagSnapshot& snapshot);
// The Xray and mihomo documents (`core` "Xray" or "mihomo"): each hop after
// the entry a copy of its node dialing through the hop before, as those
// documents build it; `document_tags` are the node tags the running document
// carries. A chain those cores cannot build says why at every hop and exit.
ChainDiagPlan hop_copy_chain_plan(const ChainDiagSnapshot& snapshot, std::span<const std::string> document_tags,
                                  std::string_view core);
// Every outbound tag the plan tests, each once.
std::vector<std::string> chain_plan_tags(const ChainDiagPlan& plan);

// The ChainDiagnosis as JSON: {"hops":[…],"exit":{…}}. Never fails: every
// problem is reported inside. Blocking.
std::string run_chain_diagnosis(const std::shared_ptr<ChainDiagRoute>& route, const ChainDiagPlan& plan,
                                const ChainDiagSnapshot& snapshot, const ChainDiagOptions& options);
// Under sing-box: the plan of its document and the route of its controller.
std::string diagnose_chain_json(const controller::ClashApiClient& client, const ChainDiagSnapshot& snapshot,
                                const ChainDiagOptions& options);

// "pool-" + the last 20 characters of the id; the chained outbound of hop i
// is the copy every builder tags from the whole chain id.
std::string chain_pool_tag(std::string_view pool_id);
std::string chain_hop_tag(std::string_view chain_id, std::size_t position);

}  // namespace brevanto::latency
