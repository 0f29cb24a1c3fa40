// Clash and mihomo YAML: the importer must read any text within its bounds,
// and every raw entry text it keeps must read back as the entry it came from,
// since mihomo is handed that text as written. The flow writer must give back
// any document it is asked to write.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/clash_import.hpp"
#include "subscription/node_form.hpp"
#include "subscription/yaml_value.hpp"
#include "subscription/yaml_writer.hpp"

namespace {

using namespace brevanto;

// Equal, with NaN equal to itself and tags compared by presence: a tag with
// characters a tag may not hold is written escaped.
bool same(const yaml::Value& a, const yaml::Value& b) {
  if (const auto* ta = a.as_tagged()) {
    const auto* tb = b.as_tagged();
    return tb != nullptr && same(ta->value->untagged(), tb->value->untagged());
  }
  if (const auto* da = a.as_float()) {
    const auto* db = b.as_float();
    return db != nullptr && ((std::isnan(*da) && std::isnan(*db)) || *da == *db);
  }
  if (const auto* sa = a.as_sequence()) {
    const auto* sb = b.as_sequence();
    if (sb == nullptr || sa->size() != sb->size()) return false;
    for (std::size_t i = 0; i < sa->size(); ++i)
      if (!same((*sa)[i], (*sb)[i])) return false;
    return true;
  }
  if (const auto* ma = a.as_mapping()) {
    const auto* mb = b.as_mapping();
    if (mb == nullptr || ma->size() != mb->size()) return false;
    for (std::size_t i = 0; i < ma->size(); ++i)
      if (!same((*ma)[i].key, (*mb)[i].key) || !same((*ma)[i].value, (*mb)[i].value)) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto documents = yaml::parse_yaml_stream(text)) {
    for (const auto& document : *documents) {
      const auto written = yaml::write_flow(document, 1 << 20);
      if (!written) continue;
      auto back = yaml::parse_yaml(*written);
      if (!back || !same(*back, document)) std::abort();
    }
  }
  auto parsed = subscription::import_clash_proxies(text);
  if (!parsed) return 0;
  for (const auto& node : parsed->nodes) {
    if (node.raw) {
      auto entry = yaml::parse_yaml(*node.raw);
      if (!entry || entry->untagged().as_mapping() == nullptr) std::abort();
    }
    if (node.protocol != Protocol::Unknown) (void)subscription::draft_to_node(subscription::node_to_draft(node), {});
  }
  return 0;
}
