/*
 * Tests the resolver from the bytes up: building a query, parsing an answer, ordering and keying
 * the resolvers, caching, and then resolve_node_server, which ties these together. The packet
 * tests use hand-built bytes, with dns_answer turning a query into a matching reply. The
 * resolution tests run LoopbackDns servers and count what reached them, which shows when a
 * resolver was skipped or the cache answered. They pass in a cache of their own, so results do not
 * leak from one test to another.
 */
#include "latency/node_resolver.hpp"

#include <gtest/gtest.h>

#include "latency/loopback_dns.hpp"

namespace brevanto::latency {
namespace {

using testing::dns_answer;
using testing::DnsBytes;
using testing::LoopbackDns;
using namespace std::chrono_literals;

const DnsBytes k_v4 = {192, 0, 2, 7};
const DnsBytes k_v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(BuildDnsQuery, WritesLowerCaseLabelsAndRejectsBadNames) {
  auto packet = build_dns_query(0x1234, "Example.COM.", k_dns_type_aaaa);
  ASSERT_TRUE(packet);
  // Id, flags with recursion desired, a count of one question, then the labels with their lengths
  // (7 and 3), the closing zero, type 28 and class 1. The trailing dot of the name adds no label.
  const DnsBytes expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                             3,    'c',  'o',  'm',  0, 0, 28, 0, 1};
  EXPECT_EQ(*packet, expected);
  // An empty name, dots alone, an empty label in the middle and bytes outside ASCII.
  for (std::string_view bad : {"", "...", "a..b", "caf\xc3\xa9.example"}) EXPECT_FALSE(build_dns_query(1, bad, 1)) << bad;
  // A label may have 63 bytes, since its length shares a byte with the two pointer bits.
  EXPECT_FALSE(build_dns_query(1, std::string(64, 'a') + ".com", 1));
  EXPECT_TRUE(build_dns_query(1, std::string(63, 'a') + ".com", 1));
}

TEST(ParseDnsResponse, ReadsAddressesAndRejectsForeignOrFailedAnswers) {
  const auto query = *build_dns_query(7, "example.com", k_dns_type_a);
  auto both = dns_answer(query, {k_v4, k_v6});
  // Both record types are read, in packet order, although the question asked for A.
  EXPECT_EQ(parse_dns_response(both, query), (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
  EXPECT_FALSE(parse_dns_response(dns_answer(query, {}, 3), query)) << "NXDOMAIN";
  // Success without records gives an empty list, not a failure. The resolver relies on the
  // difference: an empty A answer leads to an AAAA query, an error does not.
  EXPECT_EQ(parse_dns_response(dns_answer(query, {}), query), std::vector<std::string>{});
  auto cut = both;
  // The last record still announces 16 bytes, but 14 are left.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parse_dns_response(cut, query)) << "record data past the end";
  EXPECT_FALSE(parse_dns_response(DnsBytes(11, 0), query)) << "shorter than a header";

  // An answer counts only for the question asked (RFC 5452), the name in any
  // letter case.
  auto shouted = both;
  // The name starts at offset 12 with its length byte, so 13 and 19 are the first and last letter
  // of "example".
  shouted[13] = 'E', shouted[19] = 'E';
  EXPECT_TRUE(parse_dns_response(shouted, query));
  struct Foreign {
    std::string_view why;
    DnsBytes packet;
  };
  // Changes one byte in a copy of the good answer, so that a rejection can be due to that byte
  // alone.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    auto packet = both;
    packet[at] = value;
    return packet;
  };
  // Offset 1 is the low byte of the id, 2 holds the response bit, 5 is the low byte of the
  // question count, and the query's last byte is the low byte of the class.
  const Foreign foreign[] = {
      {"another id", changed(1, 8)},
      {"a query, not an answer", changed(2, 0x01)},
      {"another name", dns_answer(*build_dns_query(7, "examplf.com", k_dns_type_a), {k_v4})},
      {"another type", dns_answer(*build_dns_query(7, "example.com", k_dns_type_aaaa), {k_v4})},
      {"another class", changed(query.size() - 1, 3)},
      {"two questions", changed(5, 2)},
  };
  for (const auto& f : foreign) EXPECT_FALSE(parse_dns_response(f.packet, query)) << f.why;
}

TEST(ParseDnsResponse, SkipsCnameAndFollowsPointers) {
  const auto query = *build_dns_query(9, "www.example.com", k_dns_type_a);
  auto packet = query;
  // Makes the query an answer by hand: response flags, and two records in the count, the CNAME and
  // the A record.
  packet[2] = 0x81, packet[3] = 0x80, packet[7] = 2;
  // CNAME www -> a pointer to "example.com" inside the question (offset 16).
  const DnsBytes cname = {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 16};
  packet.insert(packet.end(), cname.begin(), cname.end());
  // The A record's name is a pointer to the CNAME's data, itself a pointer:
  // the walk stops at the second pointer.
  const std::uint8_t at = static_cast<std::uint8_t>(packet.size() - 2);
  const DnsBytes a = {0xc0, at, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 4};
  packet.insert(packet.end(), a.begin(), a.end());
  EXPECT_EQ(parse_dns_response(packet, query), std::vector<std::string>{"198.51.100.4"});

  // A record named by a pointer to itself ends at that pointer.
  auto looping = dns_answer(query, {});
  looping[7] = 1;
  // The record is appended at the current end, so this offset is that of its own first byte.
  const std::uint8_t self = static_cast<std::uint8_t>(looping.size());
  const DnsBytes loop = {0xc0, self, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 5};
  looping.insert(looping.end(), loop.begin(), loop.end());
  EXPECT_EQ(parse_dns_response(looping, query), std::vector<std::string>{"198.51.100.5"});
  // A record named by one label of `length` bytes: 63 at most (RFC 1035).
  const auto named = [&](std::uint8_t length) {
    auto packet = dns_answer(query, {});
    packet[7] = 1;
    packet.push_back(length);
    packet.insert(packet.end(), length, 'a');
    // The leading zero ends the name; type A, class IN, the TTL, the length and the address
    // follow.
    const DnsBytes rest = {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 6};
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
  };
  EXPECT_EQ(parse_dns_response(named(63), query), std::vector<std::string>{"198.51.100.6"});
  // The top two bits of these lengths are 01 or 10, which mark neither a plain label (00) nor a
  // pointer (11).
  for (const std::uint8_t length : {64, 100, 191})
    EXPECT_FALSE(parse_dns_response(named(length), query)) << int(length);
}

TEST(NameserverOrder, KeysAndCacheKeyFollowTheResolverOrder) {
  // The key is built after sorting, so equal keys mean that both lists came out in the same order.
  const auto parse = [](std::vector<std::string> texts) {
    auto list = parse_dns_server_list(texts);
    sort_nameservers(list);
    return node_dns_cache_key("node.example", list);
  };
  EXPECT_EQ(parse({"udp://192.0.2.53", "https://192.0.2.1/dns-query"}),
            parse({"https://192.0.2.1/dns-query", "udp://192.0.2.53"}));
  // Resolvers of the same protocol keep the order they were given in, so swapping two of them
  // changes the key.
  EXPECT_NE(parse({"udp://192.0.2.53", "udp://192.0.2.54"}), parse({"udp://192.0.2.54", "udp://192.0.2.53"}));
  // The sorted order is https, tcp, udp. A resolver's part reads protocol, host, port and path,
  // with the default port filled in.
  EXPECT_EQ(parse({"udp://dns.example", "tcp://192.0.2.9", "https://192.0.2.1/dns-query"}),
            "node.example|https|192.0.2.1|443|/dns-query,tcp|192.0.2.9|53|,udp|dns.example|53|");
}

TEST(DohUrl, BracketsIpv6AndKeepsAGivenPort) {
  auto plain = *parse_dns_server_address("https://[2001:db8::1]/dns-query");
  // The URL does not spell out the default port, while the key below names 443 and drops the
  // brackets.
  EXPECT_EQ(doh_url(plain), "https://[2001:db8::1]/dns-query");
  EXPECT_EQ(dns_server_keys(std::span(&plain, 1)).front(), "https|2001:db8::1|443|/dns-query");
  auto ported = *parse_dns_server_address("https://[2001:db8::1]:8443/dns-query");
  EXPECT_EQ(doh_url(ported), "https://[2001:db8::1]:8443/dns-query");
}

TEST(NodeDnsCache, EntriesAgeOutAndAFullCacheMakesRoom) {
  auto now = std::chrono::steady_clock::time_point{};
  // The cache reads `now` by reference, so the test ages entries by moving the variable, without
  // sleeping.
  NodeDnsCache cache([&] { return now; });
  cache.put("a", {"192.0.2.1"});
  now += 29s;
  EXPECT_TRUE(cache.get("a"));
  // An entry is good for less than 30 seconds: it is found at 29 and gone at 30, and the failed
  // lookup also removes it.
  now += 1s;
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.size(), 0u);

  for (int i = 0; i < 1000; ++i) cache.put("old" + std::to_string(i), {"192.0.2.1"});
  // The 1000 old entries are now stale, and 24 new ones fill the cache to 1024. The next put drops
  // the stale ones, leaving 24 + 1 = 25.
  now += 30s;
  for (int i = 0; i < 24; ++i) cache.put("new" + std::to_string(i), {"192.0.2.1"});
  cache.put("one more", {"192.0.2.2"});
  EXPECT_EQ(cache.size(), 25u) << "only the stale entries leave";
  // Adds 999 entries to the 25, which makes 1024 with none stale.
  for (int i = 25; i < 1024; ++i) cache.put("fresh" + std::to_string(i), {"192.0.2.1"});
  ASSERT_EQ(cache.size(), 1024u);
  cache.put("overflow", {"192.0.2.3"});
  EXPECT_EQ(cache.size(), 1u) << "all fresh: the cache is emptied first";
}

TEST(ResolveNodeServer, AsksEachTransportAndFallsBackToAaaa) {
  LoopbackDns v4_server([](const DnsBytes& q) { return dns_answer(q, {k_v4}); });
  LoopbackDns v6_server([](const DnsBytes& q) {
    // Has no A record and gives an address for AAAA, so the resolver must ask twice.
    return testing::dns_query_type(q) == k_dns_type_a ? dns_answer(q, {}) : dns_answer(q, {k_v6});
  });
  for (const auto& [name, url, server, expected] :
       {std::tuple{"udp", v4_server.udp_url(), &v4_server, "192.0.2.7"},
        std::tuple{"tcp", v4_server.tcp_url(), &v4_server, "192.0.2.7"},
        std::tuple{"empty A then AAAA", v6_server.udp_url(), &v6_server, "2001:db8::1"}}) {
    SCOPED_TRACE(name);
    NodeDnsCache cache;
    auto found = resolve_node_server("node.example", ServerDns{.nameservers = {url}}, 2s, cache);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<std::string>{expected});
  }
  // Just the third case uses this server, so its record holds that one resolution: first A, then
  // AAAA.
  EXPECT_EQ(v6_server.types(), (std::vector<std::uint16_t>{k_dns_type_a, k_dns_type_aaaa}));
  const auto asked = v6_server.ids_and_ports();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].first, asked[1].first) << "each query its own id";
}

// Forged answers arrive first over UDP (another id, another name): they are
// dropped and the resolver's own answer still counts.
TEST(ResolveNodeServer, WaitsPastAnswersToOtherQuestions) {
  LoopbackDns server(LoopbackDns::Answers([](const DnsBytes& q) {
    auto wrong_id = dns_answer(q, {{203, 0, 113, 66}});
    // Flips the lowest bit of the id, so it differs from the query's for certain.
    wrong_id[1] ^= 1;
    // This one carries the right id, so the name alone gives it away.
    auto other = *build_dns_query(static_cast<std::uint16_t>((q[0] << 8) | q[1]), "node.examplf", k_dns_type_a);
    return std::vector<DnsBytes>{wrong_id, dns_answer(other, {{203, 0, 113, 67}}), dns_answer(q, {k_v4})};
  }));
  NodeDnsCache cache;
  EXPECT_EQ(resolve_node_server("node.example", ServerDns{.nameservers = {server.udp_url()}}, 2s, cache),
            std::vector<std::string>{"192.0.2.7"});
}

TEST(ResolveNodeServer, SkipsFailingResolversAndCachesOnlyAnswers) {
  int failing_calls = 0;
  LoopbackDns refusing([&](const DnsBytes& q) {
    ++failing_calls;
    return dns_answer(q, {}, 2);  // SERVFAIL: no AAAA query follows
  });
  LoopbackDns silent([](const DnsBytes&) { return DnsBytes{}; });
  LoopbackDns good([](const DnsBytes& q) { return dns_answer(q, {k_v4}); });
  NodeDnsCache cache;
  // The first two entries are passed over, the third answers with an error, and the fourth gives
  // the address over TCP.
  const ServerDns dns{.nameservers = {"system", "tls://192.0.2.1", refusing.udp_url(), good.tcp_url()}};
  EXPECT_EQ(resolve_node_server("node.example", dns, 2s, cache), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(refusing.queries(), 1);
  EXPECT_EQ(resolve_node_server("node.example", dns, 2s, cache), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(good.queries(), 1) << "the second resolution comes from the cache";

  const ServerDns unusable{.nameservers = {"system", "quic://192.0.2.1", "tls://192.0.2.2"}};
  EXPECT_FALSE(resolve_node_server("other.example", unusable, 2s, cache));
  const ServerDns quiet{.nameservers = {silent.udp_url()}};
  // The budget is 200 ms; the looser bound of two seconds leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve_node_server("other.example", quiet, 200ms, cache));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a silent resolver costs only the budget";
  EXPECT_EQ(cache.size(), 1u) << "no entry for a name nobody answered";

  // A fixed host that is an address is returned as it is, even with no time and no resolver to
  // ask.
  const ServerDns fixed{.nameservers = {"system"}, .host = "203.0.113.5"};
  EXPECT_EQ(resolve_node_server("node.example", fixed, 0ms, cache), std::vector<std::string>{"203.0.113.5"});
  // A fixed host that is a name still has to be resolved, and "system" alone yields no address
  // here.
  const ServerDns named_host{.nameservers = {"system"}, .host = "fixed.example"};
  EXPECT_FALSE(resolve_node_server("node.example2", named_host, 100ms, cache));
}

}  // namespace
}  // namespace brevanto::latency
