// Stored nodes come from the store file, which users and older versions edit:
// reading must never crash, and whatever reads must write (both forms) and
// read back to the same node. Ids are made over it too.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/node_id.hpp"
#include "domain/node_json.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_json(text);
  if (!value) return 0;
  auto stored = deserialize_stored_node(*value);
  if (!stored) return 0;

  const auto written = serialize_stored_node_value(*stored);
  auto again = deserialize_stored_node(written);
  if (!again || *again != *stored) std::abort();

  json::TextWriter w;
  serialize_stored_node_json(w, *stored);
  auto parsed = json::parse_json(w.text());
  if (!parsed || *parsed != written) std::abort();

  std::vector<ProxyNode> nodes = {assign_node_id(stored->node), stored->node, stored->node};
  (void)prefixed_node_id(stored->node, stored->subscription_id);
  (void)node_dedup_key(stored->node);
  dedupe_node_ids(nodes);
  return 0;
}
