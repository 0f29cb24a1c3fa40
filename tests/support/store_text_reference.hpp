// store.json's bytes as the value path makes them: the whole store built as a
// JSON value, held-back items parsed back into it, then laid out by the JSON
// library. The direct writer must match it byte for byte.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "storage/store_file.hpp"

namespace brevanto::testing {

inline std::string store_text_through_value(const StoreData& data) {
  auto root = storage::serialize_store_root(data);
  auto append = [&root](const char* key, const std::vector<std::string>& items) {
    for (const auto& text : items)
      if (auto value = json::parse_json(text)) root[key].push_back(std::move(*value));
  };
  const auto& held = data.held_back;
  append("subscriptions", held.subscriptions);
  append("nodes", held.nodes);
  append("rules", held.rules);
  append("rule_sets", held.rule_sets);
  append("pools", held.pools);
  append("chains", held.chains);
  return json::to_pretty_text(root);
}

}  // namespace brevanto::testing
