#include "latency/node_probe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "domain/app_error.hpp"
#include "domain/dns_server_address.hpp"
#include "http/http_body.hpp"
#include "latency/node_resolver.hpp"
#include "latency/probe_socket.hpp"

namespace brevanto::latency {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds left_until(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? milliseconds(0) : left;
}

LatencyProgress base_row(const ProbeArgs& args, const Clock& clock, std::string method) {
  LatencyProgress row;
  row.id = args.node_id;
  row.name = args.node_name;
  row.method = std::move(method);
  const auto ms = clock.now_ms();
  row.tested = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return row;
}

using DelayResult = std::expected<std::uint32_t, std::string>;

DelayResult delay_once(const ProbeArgs& args) {
  auto delay = controller::clash_api_delay(*args.controller, args.node_tag, args.probe_url,
                                           static_cast<std::uint32_t>(std::min<std::uint64_t>(args.timeout_ms, UINT32_MAX)));
  if (!delay) return std::unexpected(format_app_error(delay.error()));
  return *delay;
}

DelayResult delay_twice(const ProbeArgs& args) {
  auto first = delay_once(args);
  auto second = delay_once(args);
  if (second) return second;
  if (first) return first;
  return std::unexpected(first.error() + "; retry: " + second.error());
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Two HEAD requests through the core's probe inbound, logged in as the node:
// the first pays for the connection and handshakes, the second measures one
// exchange over what the first set up.
void probe_through_inbound(const ProbeArgs& args, const controller::ProbeAccess& access, LatencyProgress& row) {
  const auto start = SteadyClock::now();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    row.error = "probe client: could not create an HTTP client";
    return;
  }
  CURL* h = curl.get();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(access.port);
  const long timeout = static_cast<long>(std::min<std::uint64_t>(args.timeout_ms, 1'000'000'000));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, args.probe_url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) {
    row.error = "probe proxy: " + proxy;
    return;
  }
  // Every probe goes through the core, whatever no_proxy in our environment
  // says: a probe that went direct would write a latency the node never had.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, args.node_tag.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, access.password.c_str());
  // A timeout of 0 means "none" to curl; 1 ms is the nearest bound.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(timeout, 1L));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(timeout, 1L));

  const auto refused = [&] {
    long code = 0, connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return code == 407 || connect_code == 407;
  };
  const CURLcode first = curl_easy_perform(h);
  if (refused()) {
    row.error = "probe failed: the lane refused the account (407)";
    return;
  }
  if (first != CURLE_OK) {
    row.error = std::string("probe failed: ") + curl_easy_strerror(first);
    return;
  }
  // A gateway status is the core saying it could not reach the node, not
  // an answer that came through it.
  if (long code = 0; curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 502 && code <= 504) {
    row.error = "probe failed: the core could not reach the node (" + http::http_status_text(code) + ")";
    return;
  }
  const auto t1 = SteadyClock::now();
  const auto left = std::chrono::duration_cast<milliseconds>(milliseconds(timeout) - (t1 - start));
  if (left.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    if (curl_easy_perform(h) == CURLE_OK) {
      row.latency_ms = duration_ms_u32(SteadyClock::now() - t1);
      return;
    }
  }
  // The node answered the first request; a second one that fails or finds
  // too little time left says nothing about how slow the node is (a node
  // slower than half the budget always runs out), so the first answer's
  // time is the measurement, never the time spent waiting for the second.
  row.latency_ms = duration_ms_u32(t1 - start);
}

void probe_core(const ProbeArgs& args, LatencyProgress& row) {
  const auto& access = args.controller->probe_access;
  if (const auto* inbound = std::get_if<controller::ProbeAccess>(&access)) {
    probe_through_inbound(args, *inbound, row);
    return;
  }
  // A mihomo main core answers one delay test well; other controllers warm
  // up on the first and measure on the second.
  auto delay = std::holds_alternative<controller::ProbeAccessNone>(access) ? delay_once(args) : delay_twice(args);
  if (delay) {
    row.latency_ms = *delay;
  } else {
    row.error = delay.error();
  }
}

void probe_direct(const ProbeArgs& args, const Clock& clock, LatencyProgress& row) {
  (void)clock;
  const auto deadline = SteadyClock::now() + milliseconds(args.timeout_ms);
  std::string_view host = trim_unicode_space(args.server);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::optional<std::vector<std::string>> addresses;
  bool resolvers_failed = false;
  if (args.server_dns && !is_ip_literal(host)) {
    const auto share = std::chrono::duration_cast<milliseconds>(left_until(deadline) * 0.6);
    addresses = resolve_node_server(host, *args.server_dns, share);
    resolvers_failed = !addresses;
  }

  const auto start = SteadyClock::now();
  std::string error;
  if (addresses) {
    error = "no address";
    const std::size_t n = addresses->size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto left = left_until(deadline);
      if (left.count() <= 0) break;
      const auto share = left / static_cast<std::int64_t>(n - i);
      auto address = literal_socket_address((*addresses)[i], args.port);
      if (!address) {
        error = "invalid address " + (*addresses)[i];
        continue;
      }
      auto connected = connect_within(*address, share);
      if (connected) {
        row.latency_ms = duration_ms_u32(SteadyClock::now() - start);
        return;
      }
      error = connected.error();
    }
  } else {
    // The trimmed host: blanks around a stored server text are no part of
    // its address.
    auto connected = connect_host_port(join_host_port(host, args.port), left_until(deadline));
    if (connected) {
      row.latency_ms = duration_ms_u32(SteadyClock::now() - start);
      return;
    }
    error = connected.error();
  }
  if (resolvers_failed) error += " (subscription resolvers gave no address)";
  row.error = std::move(error);
}

}  // namespace

std::string probe_node_tag(std::string_view node_id) { return "node-" + std::string(node_id.substr(0, 16)); }

bool is_quic_only(Protocol protocol) {
  return protocol == Protocol::Hysteria2 || protocol == Protocol::Tuic || protocol == Protocol::Hysteria ||
         protocol == Protocol::Masque;
}

std::uint32_t duration_ms_u32(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}

LatencyProgress probe_node(const ProbeArgs& args, const Clock& clock) {
  if (args.controller) {
    auto row = base_row(args, clock, "clash_api");
    probe_core(args, row);
    return row;
  }
  auto row = base_row(args, clock, "tcp");
  probe_direct(args, clock, row);
  return row;
}

}  // namespace brevanto::latency
