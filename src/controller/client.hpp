// The client of a running core's controller: a Clash-style HTTP API on a
// loopback port, guarded by a bearer secret, with WebSocket streams of
// connections and log lines. Every failure is a Core error; none is logged
// here, and no error text carries the secret.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/entry.hpp"
#include "controller/wire.hpp"
#include "domain/app_error.hpp"

namespace brevanto::controller {

// How the latency tester reaches the core's probe inbound.
struct ProbeAccessUnset {};
struct ProbeAccessNone {};
struct ProbeAccess {
  std::string password;
  std::uint16_t port = 0;
};

struct ClashApiClient {
  std::string base_url;  // "http://host:port", an IPv6 host in brackets; no trailing slash
  std::string secret;    // may be empty
  std::variant<ProbeAccessUnset, ProbeAccessNone, ProbeAccess> probe_access;
  std::uint16_t diag_port = 0;  // the running configuration's chain-diagnosis inbound; 0: not known
  // Shared by every copy: cleared when the runtime stops the core, and the
  // identity of the client (two copies are one client when they share it).
  std::shared_ptr<std::atomic<bool>> alive;

  bool is_alive() const { return alive && alive->load(); }
  bool same_client(const ClashApiClient& other) const { return alive && alive == other.alive; }
};

// `host` without brackets; an IPv6 address gets them in the URL.
ClashApiClient clash_api_client_new(std::string_view host, std::uint16_t port, std::string secret);

struct ConnectionsSnapshot {
  std::vector<ConnectionRow> rows;  // controller order, probe connections left out
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

inline constexpr std::size_t k_max_body_bytes = 10 * 1024 * 1024;
inline constexpr std::chrono::milliseconds k_version_timeout{350};
inline constexpr std::chrono::milliseconds k_call_timeout{3000};

// Decodes one connections snapshot; the error quotes at most 240 characters
// of the text.
std::expected<ConnectionsSnapshot, AppError> parse_connections_json(std::string_view text);

bool clash_api_version(const ClashApiClient& client);
std::expected<void, AppError> clash_api_select(const ClashApiClient& client, std::string_view group,
                                               std::string_view name);
std::expected<void, AppError> clash_api_close_connections(const ClashApiClient& client);
// Closes one connection by its id.
std::expected<void, AppError> clash_api_close_connection(const ClashApiClient& client, std::string_view id);
std::expected<std::optional<std::string>, AppError> clash_api_proxy_now(const ClashApiClient& client,
                                                                        std::string_view group,
                                                                        std::chrono::milliseconds timeout);
std::expected<std::uint32_t, AppError> clash_api_delay(const ClashApiClient& client, std::string_view tag,
                                                       std::string_view url, std::uint32_t timeout_ms);
std::expected<DnsQueryResponse, AppError> clash_api_dns_query(const ClashApiClient& client, std::string_view name,
                                                              std::string_view type,
                                                              std::chrono::milliseconds timeout);
std::expected<ConnectionsSnapshot, AppError> clash_api_connections(const ClashApiClient& client);

// Stream addresses on the ws:// (or wss://) scheme; they carry the secret as
// `token`, so they must never be logged.
std::string clash_api_connections_ws_url(const ClashApiClient& client, std::uint32_t interval_ms);
std::string clash_api_logs_ws_url(const ClashApiClient& client, std::string_view level);

// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: a blank becomes "+", "*-._" and
// alphanumerics stay.
std::string form_encode(std::string_view text);

}  // namespace brevanto::controller
