// A subscription body of 10,000 mixed share links, Base64-encoded as servers
// send it, to nodes: in links/s, beside the floor of decoding the same Base64
// and splitting it into lines (work any reader of the body has to do).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "floor.hpp"
#include "subscription/base64.hpp"
#include "subscription/link_list.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::subscription;

// Builds one encoded body of generated links and times two ways of reading it. link_for makes a
// link from its index alone, and body joins and encodes them once, so both benchmarks read
// identical bytes on each run. Both start with the same lenient decode; one then only cuts lines,
// the other parses nodes, and the gap between them is the cost of parsing.
constexpr std::size_t k_links = 10'000;

std::string link_for(std::size_t i) {
  const std::string n = std::to_string(i);
  // Pads the index with zeros to the 12 digits of a UUID's last group: 42 gives 000000000042. The
  // index must stay within 12 digits, or the unsigned subtraction wraps.
  const std::string uuid = "b831381d-6324-4d53-ad4f-" + std::string(12 - n.size(), '0') + n;
  const std::string host = "node-" + n + ".example.com";
  const std::string name = "%E9%A6%99%E6%B8%AF%20" + n + "%20%7C%20IPLC";
  // The remainder spreads the kinds evenly: 10,000 links give 1,250 of each.
  switch (i % 8) {
    case 0:
      // Here the whole JSON object is Base64, with the name inside it instead of after a #.
      return "vmess://" +
             encode_base64(
                 R"({"v":"2","ps":"香港 )" + n + R"(","add":")" + host + R"(","port":"443","id":")" + uuid +
                 R"(","aid":"0","scy":"auto","net":"ws","path":"/ray","host":"cdn.example.com","tls":"tls","sni":"cdn.example.com"})");
    case 1:
      return "vless://" + uuid + "@" + host +
             ":443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk="
             "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
             "&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#" +
             name;
    case 2:
      return "trojan://pw-" + n + "@" + host + ":443?sni=" + host + "&type=grpc&serviceName=grpc-" + n + "#" + name;
    case 3:
      // The part before the @ is Base64 here but plain text in case 6, so both spellings are read.
      return "ss://" + encode_base64("2022-blake3-aes-128-gcm:c2VjcmV0LXBhc3N3b3JkLQ==" + n) + "@" + host +
             ":8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#" + name;
    case 4:
      return "hy2://pw-" + n + "@" + host + ":443?sni=" + host + "&obfs=salamander&obfs-password=o" + n + "#" + name;
    case 5:
      return "tuic://" + uuid + ":pw@" + host + ":443?congestion_control=bbr&alpn=h3&udp_relay_mode=native#" + name;
    case 6:
      // An IPv6 group holds at most four digits, hence the cut: 9998 gives 2001:db8::9998, and an
      // index of 10006 would be cut to 1000.
      return "ss://aes-256-gcm:pw" + n + "@[2001:db8::" + n.substr(0, 4) + "]:443#" + name;
    default:
      return "anytls://pw-" + n + "@" + host + ":443?sni=" + host + "&fp=firefox#" + name;
  }
}

const std::string& body() {
  static const std::string encoded = [] {
    std::string list;
    // The last link ends in a newline too, so the floor's loop finishes with an empty rest and
    // counts no extra line.
    for (std::size_t i = 0; i < k_links; ++i) (list += link_for(i)) += "\n";
    return encode_base64(list);
  }();
  return encoded;
}

void BM_Base64DecodeAndSplitFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = decode_base64_lenient(body());
    std::size_t lines = 0;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      benchmark::DoNotOptimize(rest.substr(0, newline));
      ++lines;
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_links));
}

void BM_Base64ListToNodes(benchmark::State& state) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto decoded = decode_base64_lenient(body());
    auto parsed = parse_share_link_list(*decoded, SubscriptionFormat::Base64UriList);
    nodes = parsed ? parsed->nodes.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  // Checked once after the timing, on the last pass; a failed parse sets nodes to 0 and is
  // reported here as well.
  if (nodes != k_links) state.SkipWithError("not every link became a node");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_links));
}

BENCHMARK(BM_Base64DecodeAndSplitFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64ListToNodes)->Unit(benchmark::kMillisecond);

}  // namespace
