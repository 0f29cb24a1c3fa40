// Diagnosis of one proxy chain through the running sing-box core: every hop
// tested alone and through the hops before it (controller delay tests of the
// outbounds the configuration carries for them), and where the chain's
// traffic leaves, looked up through the diagnosis inbound after its selector
// is pointed at the chain's exit. Nothing is stored.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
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
// HTTP proxy 127.0.0.1:`proxy_port` (the core's diagnosis inbound). Blocking.
std::expected<ExitGeo, std::string> lookup_exit_ip_geo(std::string_view lang, std::string_view geo_url,
                                                       std::uint16_t proxy_port);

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

// The ChainDiagnosis as JSON: {"hops":[…],"exit":{…}}. Never fails: every
// problem is reported inside. Blocking.
std::string diagnose_chain_json(const controller::ClashApiClient& client, const ChainDiagSnapshot& snapshot,
                                const ChainDiagOptions& options);

// "pool-" + the last 20 characters of the id; the chained outbound of hop i
// is the chain id's last 20 characters, "-h" and i.
std::string chain_pool_tag(std::string_view pool_id);
std::string chain_hop_tag(std::string_view chain_id, std::size_t position);

}  // namespace brevanto::latency
