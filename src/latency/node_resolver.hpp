// Resolving a node's server name with the node's own resolvers (its
// `server_dns`), for latency probes only: a small DNS stub over UDP, TCP and
// DNS over HTTPS that reads A and AAAA answers, with a process-wide cache of
// 30 s. No error leaves this module: a resolver that fails is skipped.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dns_server_address.hpp"
#include "domain/server_dns.hpp"

namespace brevanto::latency {

inline constexpr std::uint16_t k_dns_type_a = 1;
inline constexpr std::uint16_t k_dns_type_aaaa = 28;

// One query packet with recursion desired; none when a label of the name is
// empty, longer than 63 bytes or not ASCII. Trailing dots are dropped and
// A-Z lower-cased.
std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name,
                                                         std::uint16_t qtype);

// The packet is a response to `query` (one of build_dns_query): its id, and
// its one question the query's, the name in any letter case (RFC 5452).
bool answers_question(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> query);

// The IPv4 and IPv6 addresses of the answer records, as address texts, in
// record order (possibly none); nothing for a short, failed or malformed
// packet, or one that does not answer `query`.
std::optional<std::vector<std::string>> parse_dns_response(std::span<const std::uint8_t> packet,
                                                           std::span<const std::uint8_t> query);

// "scheme|host|port|path", the port being the kind's default when absent.
std::vector<std::string> dns_server_keys(std::span<const DnsServerAddress> servers);
// IP-literal hosts first; within each group encrypted kinds before udp/tcp;
// otherwise the given order.
void sort_nameservers(std::vector<DnsServerAddress>& servers);
// "https://host[:port]path", an IPv6 host in brackets.
std::string doh_url(const DnsServerAddress& server);

// A fresh id for one query, from the cryptographic generator.
std::uint16_t dns_query_id();

// Answers of node resolvers, each fresh for 30 s; at most 1,024 entries after
// an insertion. Safe from any thread.
class NodeDnsCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t k_max_entries = 1024;
  static constexpr std::chrono::seconds k_fresh{30};

  explicit NodeDnsCache(Now now = [] { return std::chrono::steady_clock::now(); });
  ~NodeDnsCache();
  NodeDnsCache(const NodeDnsCache&) = delete;
  NodeDnsCache& operator=(const NodeDnsCache&) = delete;

  std::optional<std::vector<std::string>> get(const std::string& key);
  void put(const std::string& key, std::vector<std::string> addresses);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

NodeDnsCache& node_dns_cache();

// The cache key: the host, "|", and the resolver keys in resolver order
// joined with ",".
std::string node_dns_cache_key(std::string_view host, std::span<const DnsServerAddress> sorted_servers);

// One query to one resolver: the answer's addresses, or none for any
// failure. `timeout` bounds the exchange. Over UDP the query leaves from a
// port drawn at random, and answers to other questions are ignored.
std::optional<std::vector<std::string>> dns_query(const DnsServerAddress& server, std::string_view name,
                                                  std::uint16_t id, std::uint16_t qtype,
                                                  std::chrono::milliseconds timeout);

// The server's addresses from the node's resolvers within `budget` (an IP
// literal in `server_dns.host` answers at once); none when no resolver gave
// any. Blocking.
std::optional<std::vector<std::string>> resolve_node_server(std::string_view host, const ServerDns& server_dns,
                                                            std::chrono::milliseconds budget,
                                                            NodeDnsCache& cache = node_dns_cache());

}  // namespace brevanto::latency
