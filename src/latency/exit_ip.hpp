// Which public address traffic leaves from: four public exit-IP services are
// asked at once, through the core's mixed inbound while it routes traffic,
// and the first usable answer within 12 s wins. Also the exit geolocation
// that the chain diagnosis reads through the core's diagnosis inbound.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brevanto::latency {

struct ExitIpSource {
  std::string url;  // the full query address
  std::string ip_key;
  std::string country_key;
};

// The four services this build asks, in the order their queries start.
std::span<const ExitIpSource> exit_ip_sources();
// The first service's geolocation endpoint (without its `lang` query).
std::string_view exit_geo_url();

struct ExitIpResult {
  std::string ip;
  std::optional<std::string> country_code;
  bool via_proxy = false;
  std::string source;  // the url of the service that answered
};

// One service: the trimmed address and country code, or an error text.
// Blocking; 5 s to connect and 9 s in all.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> query_exit_ip_source(
    const ExitIpSource& source, bool via_proxy, std::uint16_t mixed_port);

// Asks every source at once; the first success, else the last failure to
// arrive before `limit` ("all exit-ip sources failed" when none did).
std::expected<ExitIpResult, std::string> check_exit_ip(std::span<const ExitIpSource> sources, bool via_proxy,
                                                       std::uint16_t mixed_port,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(12));
// How many lookups of earlier checks are still under way (they finish on
// their own, each within its time limit).
int exit_ip_lookups_running();

// {"ip","countryCode","viaProxy","source"}
std::string exit_ip_result_json(const ExitIpResult& result);

}  // namespace brevanto::latency
