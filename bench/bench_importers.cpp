// Large subscriptions to nodes: a Clash YAML document of 10,000 proxies and a
// sing-box document of 10,000 outbounds, in nodes/s, each beside the floor of
// parsing the same bytes with the YAML library or the JSON reader alone. The
// Clash document is read by the simple-shape reader; the same document with
// one comment after content shows what libfyaml's path costs, beside
// libfyaml's bare event parse and its document build.
#include <benchmark/benchmark.h>

#include <libfyaml.h>

#include <string>

#include "clash_document.hpp"
#include "json/parse.hpp"
#include "subscription/clash_import.hpp"
#include "subscription/singbox_import.hpp"
#include "subscription/yaml_value.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::subscription;
using bench::clash_text;
using bench::uuid_for;

// This is the number of sing-box outbounds built here, and also what the node checks and the
// items/s figures assume for the Clash document, whose text comes from a shared header. If the two
// sizes drift apart, clash_to_nodes reports an error.
constexpr std::size_t k_entries = 10'000;

// The index picks one of six protocols by i % 6, so entry 7 is a vless outbound; over 10,000
// entries the first four kinds appear 1,667 times and the last two 1,666.
std::string singbox_outbound(std::size_t i) {
  const std::string n = std::to_string(i);
  // The head leaves its object open and ends with a comma, so each case below must begin with a
  // member and add the closing brace. The number in the tag and server name keeps the entries
  // distinct.
  const std::string head =
      R"({"tag":"香港 )" + n + R"( | IPLC","server":"node-)" + n + R"(.example.com","server_port":443,)";
  switch (i % 6) {
    case 0:
      return head + R"("type":"vmess","uuid":")" + uuid_for(n) +
             R"(","alter_id":0,"security":"auto","tls":{"enabled":true,"server_name":"cdn.example.com"},)"
             R"("transport":{"type":"ws","path":"/ray","headers":{"Host":"cdn.example.com"}}})";
    case 1:
      return head + R"("type":"vless","uuid":")" + uuid_for(n) +
             R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.com",)"
             R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
             R"("public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"6ba85179"}}})";
    case 2:
      return head + R"("type":"trojan","password":"pw-)" + n + R"(","tls":{"enabled":true,"server_name":"node-)" + n +
             R"(.example.com"},"transport":{"type":"grpc","service_name":"grpc-)" + n + R"("}})";
    case 3:
      return head + R"("type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0LXBhc3N3b3JkLQ==)" +
             n + R"(","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=bing.com"})";
    case 4:
      return head + R"("type":"hysteria2","password":"pw-)" + n +
             R"(","up_mbps":100,"down_mbps":500,"obfs":{"type":"salamander","password":"o)" + n +
             R"("},"tls":{"enabled":true,"server_name":"node-)" + n + R"(.example.com"}})";
    default:
      return head + R"("type":"tuic","uuid":")" + uuid_for(n) +
             R"(","password":"pw","congestion_control":"bbr","udp_relay_mode":"native",)"
             R"("tls":{"enabled":true,"alpn":["h3"]}})";
  }
}

// One comment after content puts the whole document on libfyaml's path.
const std::string& clash_text_for_libfyaml() {
  // The first line is cut off together with its newline and this one takes its place, so
  // everything below it stays byte for byte the same. With no newline in the text, npos + 1 wraps
  // to 0 and the whole text would be kept.
  static const std::string text = "mixed-port: 7890 # http and socks\n" + clash_text().substr(clash_text().find('\n') + 1);
  return text;
}

const std::string& singbox_text() {
  static const std::string text = [] {
    std::string out = R"({"log":{"level":"info"},"outbounds":[)";
    // The comma goes in front of each entry but the first, so the array has no trailing one: entry
    // 0 adds an empty string, entry 1 a comma. The parentheses make the second += append to the
    // same string.
    for (std::size_t i = 0; i < k_entries; ++i) (out += i ? "," : "") += singbox_outbound(i);
    return out + "]}";
  }();
  return text;
}

void count_items(benchmark::State& state) {
  // The total covers the whole run, so 3 iterations count as 30,000 items; the library divides it
  // by the measured time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_entries));
}

void BM_ClashYamlLibfyamlFloor(benchmark::State& state) {
  const auto& text = clash_text();
  for (auto _ : state) {
    fy_document* document = fy_document_build_from_string(nullptr, text.data(), text.size());
    if (document == nullptr) state.SkipWithError("libfyaml could not read the document");
    benchmark::DoNotOptimize(document);
    // Freeing the tree is inside the timed loop, just as the readers below drop their results at
    // the end of each iteration.
    fy_document_destroy(document);
  }
  count_items(state);
}

void BM_ClashYamlLibfyamlEventsFloor(benchmark::State& state) {
  const auto& text = clash_text();
  for (auto _ : state) {
    fy_parse_cfg cfg{};
    // The flags keep libfyaml from printing diagnostics, take YAML 1.2 where the document names no
    // version, and switch JSON mode off. Joining enum values with | gives an integer in C++, hence
    // the cast.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    fy_parser* parser = fy_parser_create(&cfg);
    fy_parser_set_string(parser, text.data(), text.size());
    std::size_t events = 0;
    // Events are pulled one at a time and handed back to the parser that made them, so no document
    // tree is built. A null event ends the loop both at the end of the stream and on an error,
    // which is why the stream error is asked for afterwards.
    while (fy_event* event = fy_parser_parse(parser)) {
      ++events;
      fy_parser_event_free(parser, event);
    }
    if (fy_parser_get_stream_error(parser)) state.SkipWithError("libfyaml could not read the document");
    benchmark::DoNotOptimize(events);
    fy_parser_destroy(parser);
  }
  count_items(state);
}

void BM_ClashYamlToValues(benchmark::State& state) {
  for (auto _ : state) {
    // This stops at generic YAML values; no proxy is turned into a node here.
    auto documents = yaml::parse_yaml_stream(clash_text());
    if (!documents) state.SkipWithError("the YAML reader could not read the document");
    benchmark::DoNotOptimize(documents);
  }
  count_items(state);
}

void clash_to_nodes(benchmark::State& state, const std::string& text) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto parsed = import_clash_proxies(text);
    // A failed import counts as 0 nodes, so the check after the loop catches it as well as a
    // partial one. The count is that of the last iteration.
    nodes = parsed ? parsed->nodes.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  // An import that drops entries does less work and would look faster, so even 9,999 nodes make
  // the result an error.
  if (nodes != k_entries) state.SkipWithError("not every proxy became a node");
  count_items(state);
}

void BM_ClashYamlToNodes(benchmark::State& state) { clash_to_nodes(state, clash_text()); }
void BM_ClashYamlToNodesThroughLibfyaml(benchmark::State& state) { clash_to_nodes(state, clash_text_for_libfyaml()); }

void BM_SingboxJsonParseFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse_json(singbox_text());
    if (!value) state.SkipWithError("the JSON reader could not read the document");
    benchmark::DoNotOptimize(value);
  }
  count_items(state);
}

void BM_SingboxJsonToNodes(benchmark::State& state) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto parsed = import_singbox_outbounds(singbox_text());
    nodes = parsed ? parsed->nodes.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  // The same rule as in clash_to_nodes: a time is reported only if all 10,000 outbounds became
  // nodes.
  if (nodes != k_entries) state.SkipWithError("not every outbound became a node");
  count_items(state);
}

BENCHMARK(BM_ClashYamlLibfyamlFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYamlLibfyamlEventsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYamlToValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYamlToNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYamlToNodesThroughLibfyaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingboxJsonParseFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingboxJsonToNodes)->Unit(benchmark::kMillisecond);

}  // namespace
