// YAML from subscriptions and custom configurations: the reader must stay
// within its bounds on any text (no crash, no exhaustion through aliases or
// nesting), its simple-shape reader must agree with libfyaml, and the lenient
// readers must accept whatever it produces.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "subscription/server_resolver.hpp"
#include "subscription/yaml_simple_reader.hpp"
#include "subscription/yaml_util.hpp"
#include "subscription/yaml_value.hpp"
#include "../tests/support/yaml_same.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::subscription;

std::size_t walk(const yaml::Value& value, std::size_t depth) {
  if (depth > yaml::k_max_depth + 2) std::abort();
  std::size_t nodes = 1;
  if (const auto* items = value.as_sequence()) {
    for (const auto& item : *items) nodes += walk(item, depth + 1);
  } else if (const auto* mapping = value.as_mapping()) {
    for (const auto& [key, item] : *mapping) nodes += walk(key, depth + 1) + walk(item, depth + 1);
  } else if (const auto* tagged = value.as_tagged()) {
    return walk(*tagged->value, depth);  // a tag does not add a node
  }
  return nodes;
}

void read_entry(const yaml::Value& entry) {
  (void)yaml_get_string(entry, {"name", "server", "sni"});
  (void)yaml_get_string_list(entry, "alpn");
  (void)yaml_get_bool(entry, {"tls", "udp"});
  (void)yaml_get_port(entry, {"port"});
  (void)yaml_get_mbps(entry, {"up", "down"});
  (void)read_clash_tls(entry, true);
  if (auto type = yaml_get_string(entry, {"type"})) (void)parse_protocol_name(*type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto documents = yaml::parse_yaml_stream(text);
  // The simple-shape reader must read what libfyaml reads, the same way.
  if (!documents) return 0;
  if (auto simple = yaml::detail::read_simple_yaml(text)) {
    const auto full = yaml::detail::read_with_libfyaml(text);
    if (!full || !brevanto::testing::same_yaml(*full, *simple)) std::abort();
  }
  std::size_t nodes = 0;
  for (const auto& document : *documents) {
    nodes += walk(document, 0);
    read_entry(document.untagged());
    if (const auto* proxies = document.untagged().find("proxies"); proxies && proxies->as_sequence())
      for (const auto& entry : *proxies->as_sequence()) read_entry(entry);
  }
  if (nodes > yaml::k_max_nodes + documents->size()) std::abort();

  if (auto sources = parse_yaml_documents(text)) {
    std::vector<ProxyNode> sample = {ProxyNode{.server = "a.example.com"}, ProxyNode{.server = "[::1]"},
                                     ProxyNode{.server = "example.com."}};
    attach_server_resolvers(*sources, sample);
  }
  return 0;
}
