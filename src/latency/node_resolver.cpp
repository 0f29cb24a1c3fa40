/*
 * Turns a host name into addresses by asking DNS resolvers in turn until one gives an address or
 * the time budget is spent. resolve_node_server orders the resolvers, looks in the cache and then
 * calls dns_query, which picks the UDP, TCP or HTTPS exchange. Each exchange builds its packet
 * with build_dns_query and hands the reply, with that packet, to parse_dns_response, which needs
 * both to match the reply and to find its records. None means a failed exchange, an empty list a
 * valid answer without addresses, and the two lead to different next steps. The cache is the state
 * shared between calls, guarded by its mutex.
 */
#include "latency/node_resolver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <unordered_map>

#include "base/port_text.hpp"
#include "latency/probe_socket.hpp"

namespace brevanto::latency {
namespace {

using SteadyClock = std::chrono::steady_clock;

// High byte first, as DNS sends its numbers: 0x01 0x02 reads as 258. Nothing is checked here, so
// the caller must know that `at + 1` lies inside the packet.
std::uint16_t read_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// Steps over one name; the offset of the next field, or none when the
// packet is malformed.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> p, std::size_t at) {
  // A pointer is followed to see that the name it leads to is well formed, but the next field
  // begins right behind the first pointer, not behind its target; `after` keeps that offset.
  std::size_t pos = at;
  std::optional<std::size_t> after;  // set once a pointer has been followed
  // Bounds the walk whatever the packet holds; a name that has not ended after 127 steps counts as
  // malformed.
  for (int steps = 0; steps < 127; ++steps) {
    if (pos >= p.size()) return std::nullopt;
    const std::uint8_t len = p[pos];
    if (len == 0) return after ? *after : pos + 1;
    if (len >= 192) {
      if (pos + 1 >= p.size()) return std::nullopt;
      // A pointer met after one was followed ends the walk there.
      if (after) return after;
      after = pos + 2;
      // The pointer's low six bits and the second byte form an offset from the packet's start:
      // 0xC0 0x0C gives 0 * 256 + 12 = 12, the first byte behind the header.
      pos = static_cast<std::size_t>(len - 192) * 256 + p[pos + 1];
      continue;
    }
    // 64 to 191 are no label lengths (RFC 1035: at most 63 bytes).
    if (len > 63) return std::nullopt;
    pos += 1 + len;
  }
  return std::nullopt;
}

bool is_encrypted(DnsServerKind kind) {
  return kind == DnsServerKind::Tls || kind == DnsServerKind::Quic || kind == DnsServerKind::Https;
}

std::uint16_t default_port(DnsServerKind kind) {
  switch (kind) {
    case DnsServerKind::Udp:
    case DnsServerKind::Tcp:
      return 53;
    case DnsServerKind::Tls:
    case DnsServerKind::Quic:
      return 853;
    case DnsServerKind::Https:
      return 443;
  }
  return 53;
}

// A literal needs no lookup. For a name only the first address found is used, so a resolver whose
// first address is dead counts as failed even if it has others.
std::optional<SocketAddress> dns_server_socket_addr(const DnsServerAddress& server) {
  const auto port = server.port.value_or(default_port(server.kind));
  if (auto literal = literal_socket_address(server.host, port)) return literal;
  // The lookup of a resolver given by name is not bounded by the budget.
  auto found = lookup_host(server.host, port, std::chrono::seconds(30));
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

// Random bytes from the cryptographic generator; false when it has none.
bool random_bytes(void* out, std::size_t size) {
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

// Binds `fd` to a source port drawn at random (RFC 5452: an answer forged
// from outside must guess the port as well as the id); the kernel's own
// choice when a few draws all meet ports in use.
void bind_random_source_port(int fd, int family) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint16_t drawn = 0;
    if (!random_bytes(&drawn, sizeof drawn)) return;
    // Keeps clear of the privileged ports: the result lies in 1024 to 65535. A draw of 65535 gives
    // 1024 + 65535 % 64512 = 2047.
    const auto port = htons(static_cast<std::uint16_t>(1024 + drawn % (65536 - 1024)));
    sockaddr_storage local{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = port;
      size = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = port;
      size = sizeof *v4;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) == 0) return;
  }
}

std::optional<std::vector<std::string>> query_udp(const SocketAddress& address, std::string_view name,
                                                  std::uint16_t id, std::uint16_t qtype,
                                                  SteadyClock::time_point deadline) {
  auto packet = build_dns_query(id, name, qtype);
  if (!packet) return std::nullopt;
  platform::UniqueFd fd(::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Must come before connect, which would give an unbound socket a port of the kernel's choosing.
  bind_random_source_port(fd.get(), address.family());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) return std::nullopt;
  if (::send(fd.get(), packet->data(), packet->size(), 0) != static_cast<ssize_t>(packet->size())) return std::nullopt;
  // The connected socket hears only the resolver's address; an answer that
  // is not to this question (another id, another name) is dropped and the
  // real one still waited for.
  while (wait_fd_until(fd.get(), POLLIN, deadline)) {
    std::uint8_t buffer[1500];
    const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // A socket reported readable may still have nothing to read, as when the kernel drops a
    // datagram with a bad checksum; that is no failure, so the wait goes on.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // On a connected UDP socket a closed port at the resolver shows up here as an error, which
    // ends the query without waiting for the deadline.
    if (n <= 0) return std::nullopt;
    const std::span answer(buffer, static_cast<std::size_t>(n));
    if (!answers_question(answer, *packet)) continue;
    return parse_dns_response(answer, *packet);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> query_tcp(const SocketAddress& address, std::string_view name,
                                                  std::uint16_t id, std::uint16_t qtype,
                                                  SteadyClock::time_point deadline) {
  auto packet = build_dns_query(id, name, qtype);
  if (!packet) return std::nullopt;
  // The deadline was set before the resolver's own address was looked up, so this is what that
  // lookup left over; it may be zero or negative, which connect_within accepts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  auto fd = connect_within(address, left);
  if (!fd) return std::nullopt;
  // Over TCP each DNS message is preceded by its length in two bytes, high byte first: a 29-byte
  // query goes out as 0x00 0x1D and then the packet, 31 bytes in all.
  std::vector<std::uint8_t> framed;
  framed.reserve(packet->size() + 2);
  framed.push_back(static_cast<std::uint8_t>(packet->size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(packet->size() & 0xff));
  framed.insert(framed.end(), packet->begin(), packet->end());
  if (!send_all_until(fd->get(), framed, deadline)) return std::nullopt;
  std::uint8_t length[2];
  if (!recv_exact_until(fd->get(), length, deadline)) return std::nullopt;
  // Two length bytes allow at most 65,535 bytes, which bounds this allocation. A length of 0 reads
  // nothing, and parse_dns_response then refuses the empty answer as shorter than the query.
  std::vector<std::uint8_t> answer(static_cast<std::size_t>((length[0] << 8) | length[1]), 0);
  if (!recv_exact_until(fd->get(), answer, deadline)) return std::nullopt;
  return parse_dns_response(answer, *packet);
}

constexpr std::size_t k_doh_body_limit = 65'536;

struct DohBody {
  std::vector<std::uint8_t> bytes;
};

std::size_t collect_doh(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<DohBody*>(user);
  const std::size_t n = size * count;
  // What still fits under the limit. With 65,000 bytes held and 1,000 arriving, room is 536, so
  // 536 bytes are kept; the min keeps the unsigned subtraction from going below zero.
  const std::size_t room = k_doh_body_limit - std::min(k_doh_body_limit, body->bytes.size());
  body->bytes.insert(body->bytes.end(), data, data + std::min(n, room));
  return n;  // the rest is read and dropped: only the first 64 KiB count
}

std::optional<std::vector<std::string>> query_https(const DnsServerAddress& server, std::string_view name,
                                                    std::uint16_t id, std::uint16_t qtype,
                                                    std::chrono::milliseconds timeout) {
  auto packet = build_dns_query(id, name, qtype);
  // libcurl takes a timeout of 0 as no limit at all, so a spent budget has to stop here.
  if (!packet || timeout.count() <= 0) return std::nullopt;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const auto url = doh_url(server);
  DohBody body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `packet` must stay alive and unchanged until the transfer
  // is over.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(packet->data()));
  // The size must be given: the packet contains zero bytes, and without a size libcurl would
  // measure it as a C string and cut it short.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(packet->size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Turns a status of 400 or above into an error code, so an error page never reaches the DNS
  // parser.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_doh);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  // The handle only refers to the list, so it can be freed after the transfer but not before;
  // freeing it ahead of the result check covers both outcomes.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::nullopt;
  return parse_dns_response(body.bytes, *packet);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name,
                                                         std::uint16_t qtype) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  // answers_question folds only the reply's letters, so it relies on the name in the query being
  // lower-case already.
  const auto lowered = lower_ascii(name);
  // The 12-byte header: the id, the flags with recursion desired, a question count of 1 and zero
  // for the three record counts.
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff),
                                   0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view rest = lowered;
  // Writes each label behind its length byte: example.com becomes 7 "example" 3 "com" and a
  // closing 0, 13 bytes, so the whole query is 12 + 13 + 4 = 29. An inner double dot gives an
  // empty label and is refused.
  while (true) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 128) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(c));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(qtype >> 8));
  out.push_back(static_cast<std::uint8_t>(qtype & 0xff));
  // Class 1, the Internet.
  out.push_back(0);
  out.push_back(1);
  return out;
}

bool answers_question(std::span<const std::uint8_t> p, std::span<const std::uint8_t> query) {
  // The query is ours: one question, its name written out in labels.
  if (query.size() < 12 + 5 || p.size() < query.size()) return false;
  // The id must match, the top bit of the flags must mark a response, and there must be exactly
  // one question, since the record offset in parse_dns_response is computed for one.
  if (p[0] != query[0] || p[1] != query[1] || !(p[2] & 0x80) || read_u16(p, 4) != 1) return false;
  // The name in any letter case (a resolver may answer in its own), the type
  // and class as asked.
  const std::size_t type_at = query.size() - 4;
  // Length bytes pass through the letter folding too, without harm: the query's are at most 63,
  // and a reply byte of 65 to 90 differs from them before and after folding. For the 29-byte query
  // type_at is 25, and bytes 25 to 28 are compared exactly.
  for (std::size_t i = 12; i < query.size(); ++i) {
    auto a = p[i], b = query[i];
    if (i < type_at && a >= 'A' && a <= 'Z') a = static_cast<std::uint8_t>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> parse_dns_response(std::span<const std::uint8_t> p,
                                                           std::span<const std::uint8_t> query) {
  // The low four bits are the response code. Anything but 0, such as 3 for a name that does not
  // exist, gives none rather than an empty list, so resolve_node_server goes to the next resolver
  // without asking for AAAA.
  if (!answers_question(p, query) || (p[3] & 0x0f) != 0) return std::nullopt;
  const std::uint16_t answers = read_u16(p, 6);
  // The reply's question has just been matched byte for byte in length, so its records begin at
  // the offset where the query ends.
  std::size_t pos = query.size();
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto next = skip_name(p, pos);
    // Behind a record's name stand type (2), class (2), time to live (4) and data length (2): 10
    // bytes that must be present before read_u16 may touch them.
    if (!next || *next + 10 > p.size()) return std::nullopt;
    pos = *next;
    const std::uint16_t type = read_u16(p, pos);
    const std::uint16_t length = read_u16(p, pos + 8);
    pos += 10;
    if (pos + length > p.size()) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == k_dns_type_a && length == 4) {
      ::inet_ntop(AF_INET, p.data() + pos, text, sizeof text);
      out.emplace_back(text);
    } else if (type == k_dns_type_aaaa && length == 16) {
      ::inet_ntop(AF_INET6, p.data() + pos, text, sizeof text);
      out.emplace_back(text);
    }
    // Records of other types, such as the CNAMEs ahead of an address, are stepped over by their
    // length.
    pos += length;
  }
  return out;
}

std::vector<std::string> dns_server_keys(std::span<const DnsServerAddress> servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    // The default port is written out so that a resolver without a port and one that names the
    // default get the same key.
    out.push_back(std::string(dns_server_kind_scheme(s.kind)) + "|" + s.host + "|" +
                  std::to_string(s.port.value_or(default_port(s.kind))) + "|" + s.path.value_or(""));
  }
  return out;
}

// The comparison has to stay a strict order, as std::stable_sort requires: equal servers compare
// false both ways and so keep their places. Literal hosts in front also spare UDP and TCP
// resolvers the separate lookup in dns_server_socket_addr.
void sort_nameservers(std::vector<DnsServerAddress>& servers) {
  std::stable_sort(servers.begin(), servers.end(), [](const DnsServerAddress& a, const DnsServerAddress& b) {
    const bool a_ip = is_ip_literal(a.host), b_ip = is_ip_literal(b.host);
    if (a_ip != b_ip) return a_ip;
    return is_encrypted(a.kind) && !is_encrypted(b.kind);
  });
}

std::string doh_url(const DnsServerAddress& server) {
  std::string url = "https://";
  url += bracketed_host(server.host);
  if (server.port) url += ":" + std::to_string(*server.port);
  url += server.path.value_or("");
  return url;
}

std::uint16_t dns_query_id() {
  std::uint16_t id = 0;
  if (random_bytes(&id, sizeof id)) return id;
  return static_cast<std::uint16_t>(std::random_device{}());  // the system's source, read directly
}

// The mutex guards `entries`. `now` is called with the mutex held, so a clock passed in must not
// call back into the cache, or it would deadlock.
struct NodeDnsCache::Impl {
  Now now;
  mutable std::mutex mutex;
  struct Entry {
    SteadyClock::time_point stored;
    std::vector<std::string> addresses;
  };
  std::unordered_map<std::string, Entry> entries;
};

NodeDnsCache::NodeDnsCache(Now now) : impl_(std::make_unique<Impl>()) { impl_->now = std::move(now); }
// Defined here because the unique_ptr can only destroy Impl where its type is complete.
NodeDnsCache::~NodeDnsCache() = default;

std::optional<std::vector<std::string>> NodeDnsCache::get(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return std::nullopt;
  // An entry exactly 30 s old is already stale; put uses the opposite test, so both agree. The
  // addresses are copied out under the lock.
  if (impl_->now() - it->second.stored < k_fresh) return it->second.addresses;
  impl_->entries.erase(it);
  return std::nullopt;
}

void NodeDnsCache::put(const std::string& key, std::vector<std::string> addresses) {
  std::lock_guard lock(impl_->mutex);
  const auto now = impl_->now();
  // Room is made before the insertion: a cache at 1,024 drops its stale entries, or everything if
  // none is stale, and so ends at 1,024 at most. This also happens when the key is already
  // present.
  if (impl_->entries.size() >= k_max_entries) {
    std::erase_if(impl_->entries, [&](const auto& kv) { return now - kv.second.stored >= k_fresh; });
    // Every entry fresh: a full clear is the cheap last resort.
    if (impl_->entries.size() >= k_max_entries) impl_->entries.clear();
  }
  impl_->entries.insert_or_assign(key, Impl::Entry{now, std::move(addresses)});
}

std::size_t NodeDnsCache::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

NodeDnsCache& node_dns_cache() {
  static NodeDnsCache cache;
  return cache;
}

// The host goes in as written, so spellings that differ in case or in a trailing dot get entries
// of their own. The servers should be sorted first, as their order is part of the key.
std::string node_dns_cache_key(std::string_view host, std::span<const DnsServerAddress> sorted_servers) {
  std::string key(host);
  key += "|";
  const auto keys = dns_server_keys(sorted_servers);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) key += ",";
    key += keys[i];
  }
  return key;
}

std::optional<std::vector<std::string>> dns_query(const DnsServerAddress& server, std::string_view name,
                                                  std::uint16_t id, std::uint16_t qtype,
                                                  std::chrono::milliseconds timeout) {
  // Taken before the resolver's address is looked up, so for UDP and TCP the lookup uses up part
  // of the time for the exchange.
  const auto deadline = SteadyClock::now() + timeout;
  switch (server.kind) {
    case DnsServerKind::Udp:
    case DnsServerKind::Tcp: {
      auto address = dns_server_socket_addr(server);
      if (!address) return std::nullopt;
      return server.kind == DnsServerKind::Udp ? query_udp(*address, name, id, qtype, deadline)
                                               : query_tcp(*address, name, id, qtype, deadline);
    }
    case DnsServerKind::Https:
      return query_https(server, name, id, qtype, timeout);
    case DnsServerKind::Tls:
    case DnsServerKind::Quic:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> resolve_node_server(std::string_view host, const ServerDns& server_dns,
                                                            std::chrono::milliseconds budget, NodeDnsCache& cache) {
  if (server_dns.host && is_ip_literal(*server_dns.host)) return std::vector<std::string>{*server_dns.host};
  auto servers = parse_dns_server_list(server_dns.nameservers);
  sort_nameservers(servers);
  // Built from the sorted list, so the same resolvers in another order can still meet the same
  // entry.
  const auto key = node_dns_cache_key(host, servers);
  if (auto cached = cache.get(key)) return cached;
  const auto deadline = SteadyClock::now() + budget;
  for (const auto& server : servers) {
    // Each resolver may use all the time that is left, not an equal share. With a budget of 5,000
    // ms and 1,200 ms spent on the first, the second gets up to 3,800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    if (server.kind == DnsServerKind::Tls || server.kind == DnsServerKind::Quic) continue;
    // Each query its own id; AAAA only after an empty A.
    auto found = dns_query(server, host, dns_query_id(), k_dns_type_a, left);
    if (!found) continue;
    if (found->empty()) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (rest.count() <= 0) break;
      found = dns_query(server, host, dns_query_id(), k_dns_type_aaaa, rest);
      if (!found) continue;
    }
    if (!found->empty()) {
      // Only answers with addresses are stored; a failure or an empty answer is asked for again on
      // the next call.
      cache.put(key, *found);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace brevanto::latency
