#include "commands/nodes.hpp"

#include <algorithm>
#include <memory>

#include "app/state.hpp"
#include "commands/args.hpp"
#include "domain/node_draft_codecs.hpp"
#include "domain/node_draft_json.hpp"
#include "domain/node_json.hpp"
#include "domain/pool_keywords.hpp"
#include "json/text_writer.hpp"
#include "storage/custom_config_nodes.hpp"
#include "storage/node_edits.hpp"
#include "storage/store_queries.hpp"
#include "subscription/node_form.hpp"

namespace brevanto::commands {
namespace {

constexpr std::string_view k_unmodelled_node = "该节点为未建模类型（原文透传），暂不支持编辑";

std::string error_text(const AppError& error) { return format_app_error(error); }

struct ListingArgs {
  std::optional<std::string> query;
  std::optional<std::string> sort_mode;
};

std::expected<ListingArgs, std::string> read_listing_args(const json::Value& args, std::string_view command) {
  auto query = optional_arg<std::string>(args, command, "query");
  if (!query) return std::unexpected(query.error());
  auto sort_mode = optional_arg<std::string>(args, command, "sortMode");
  if (!sort_mode) return std::unexpected(sort_mode.error());
  return ListingArgs{std::move(*query), std::move(*sort_mode)};
}

// Node names reach the core only through keyword selections (keyword pools,
// filtering rule sets, smart rules): a new name matters where one of them
// admits one name and not the other. Every keyword list counts, whatever its
// set or rule targets now, so no selection is missed.
bool keyword_selection_tells_apart(const StoreData& store, std::string_view before, std::string_view after) {
  const auto differs = [&](std::span<const std::string> include, std::span<const std::string> exclude) {
    return pool_keyword_matches(before, include, exclude) != pool_keyword_matches(after, include, exclude);
  };
  const auto rules_differ = [&](std::span<const Rule> rules) {
    return std::ranges::any_of(rules, [&](const Rule& r) { return differs(r.smart_include, r.smart_exclude); });
  };
  if (rules_differ(store.rules)) return true;
  for (const auto& set : store.rule_sets)
    if (differs(set.smart_include, set.smart_exclude) || rules_differ(set.rules)) return true;
  return std::ranges::any_of(store.pools, [&](const NodePool& pool) {
    const auto* keyword = std::get_if<pool_mode::Keyword>(&pool.mode);
    return keyword != nullptr && differs(keyword->include, keyword->exclude);
  });
}

// Whether the document of the running core can come out different: any
// change but the name can; a new name only through a keyword selection.
bool edit_reaches_core(const StoreData& store, const ProxyNode& before, const ProxyNode& after) {
  if (before == after) return false;
  ProxyNode renamed = before;
  renamed.name = after.name;
  if (renamed != after) return true;
  return keyword_selection_tells_apart(store, before.name, after.name);
}

}  // namespace

CommandResult list_node_ids(AppState& state, const json::Value& args) {
  auto listing = read_listing_args(args, "list_node_ids");
  if (!listing) return std::unexpected(listing.error());
  const auto query = storage::node_search_query(listing->query);
  std::vector<std::string> ids;
  {
    auto store = state.store.read();
    ids = storage::node_list_ids(*state.listed_nodes.of(store.version()), query, listing->sort_mode);
  }
  json::TextWriter w;
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
  return w.take();
}

CommandResult list_nodes_page(AppState& state, const json::Value& args) {
  auto listing = read_listing_args(args, "list_nodes_page");
  if (!listing) return std::unexpected(listing.error());
  auto offset = optional_arg<std::uint64_t>(args, "list_nodes_page", "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = optional_arg<std::uint64_t>(args, "list_nodes_page", "limit");
  if (!limit) return std::unexpected(limit.error());
  const auto query = storage::node_search_query(listing->query);
  storage::NodeListPage page;
  {
    auto store = state.store.read();
    page = storage::node_list_page(*state.listed_nodes.of(store.version()), query, listing->sort_mode, *offset, *limit);
  }
  return storage::node_list_page_to_json(page);
}

SharedTextResult list_all_nodes_shared(AppState& state, const json::Value&) {
  const auto store = state.store.read();
  if (auto kept = state.node_list_answer.find(store.revision())) return kept;
  // Freed once the text is kept and the lock let go: a reader waiting for
  // this making does not wait for the freeing too.
  storage::NodeListTexts::Replaced replaced;
  SharedText text = state.node_list_text(store.version(), store.revision(), replaced);
  state.node_list_answer.keep(store.revision(), text);
  return text;
}

CommandResult list_all_nodes(AppState& state, const json::Value& args) {
  auto text = list_all_nodes_shared(state, args);
  if (!text) return std::unexpected(std::move(text.error()));
  return (*text)->joined();
}

std::expected<std::vector<storage::NodeView>, std::string> custom_config_nodes(AppState& state) {
  std::optional<storage::CustomConfigSource> source;
  {
    auto store = state.store.read();
    source = storage::custom_config_source(*store);
  }
  // Parsing works on the copy: no lock is held while a large configuration is read.
  if (!source) return std::vector<storage::NodeView>{};
  auto rows = storage::custom_config_node_rows(*source);
  if (!rows) return std::unexpected(error_text(rows.error()));
  return std::move(*rows);
}

CommandResult list_custom_config_nodes(AppState& state, const json::Value&) {
  auto rows = custom_config_nodes(state);
  if (!rows) return std::unexpected(rows.error());
  return storage::node_view_list_to_json(*rows);
}

CommandResult get_node_draft(AppState& state, const json::Value& args) {
  auto id = required_arg<std::string>(args, "get_node_draft", "id");
  if (!id) return std::unexpected(id.error());
  ManualNodeDraft draft;
  {
    auto store = state.store.read();
    const auto* stored = storage::find_stored_node(*store, *id);
    if (!stored) return std::unexpected(error_text(AppError::not_found(*id)));
    if (stored->node.protocol == Protocol::Unknown)
      return std::unexpected(error_text(AppError::config(std::string(k_unmodelled_node))));
    draft = subscription::node_to_draft(stored->node);
  }
  return node_draft_to_json(draft);
}

CommandResult update_node(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "update_node", "id");
  if (!id) return std::unexpected(id.error());
  auto draft = required_arg<ManualNodeDraft>(args, "update_node", "draft");
  if (!draft) return std::unexpected(draft.error());

  bool core_affected = false;
  const auto shared = shared_store(state, batch);
  auto updated = storage::mutate_store(shared, [&](StoreData& store) -> std::expected<ProxyNode, AppError> {
    const auto* stored = storage::find_stored_node(store, *id);
    if (stored && stored->node.protocol == Protocol::Unknown)
      return std::unexpected(AppError::config(std::string(k_unmodelled_node)));
    // Content that the running core sees: the nodes of active subscriptions.
    // A changed id shows in the id list; a change that keeps the id (TLS, SNI,
    // transport) does not, yet the core must be given it too. A new name
    // alone leaves the document as it was unless a keyword selection sees it.
    const bool active = stored && [&] {
      const auto* subscription = storage::find_subscription(store.subscriptions, stored->subscription_id);
      return subscription && storage::is_active_subscription(*subscription);
    }();
    const auto before_node = stored ? std::optional<ProxyNode>(stored->node) : std::nullopt;
    const auto before = storage::enabled_subscription_node_ids(store);
    auto edited = storage::store_update_node(store, *id, *draft);
    if (!edited) return edited;
    core_affected = storage::enabled_subscription_node_ids(store) != before ||
                    (active && before_node && edit_reaches_core(store, *before_node, *edited));
    return edited;
  });
  if (!updated) return std::unexpected(error_text(updated.error()));
  if (core_affected) {
    storage::after_save(shared, [&state] {
      state.settings_effects->queue_rule_apply();
    });
  }
  return proxy_node_to_json(*updated);
}

CommandResult rename_node(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "rename_node", "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_arg<std::string>(args, "rename_node", "name");
  if (!name) return std::unexpected(name.error());
  auto renamed = storage::mutate_store(shared_store(state, batch),
                                      [&](StoreData& store) { return storage::store_rename_node(store, *id, *name); });
  if (!renamed) return std::unexpected(error_text(renamed.error()));
  return proxy_node_to_json(*renamed);
}

CommandResult toggle_favorite_node(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "toggle_favorite_node", "id");
  if (!id) return std::unexpected(id.error());
  auto favorite = storage::mutate_store(shared_store(state, batch),
                                       [&](StoreData& store) { return storage::store_toggle_favorite_node(store, *id); });
  if (!favorite) return std::unexpected(error_text(favorite.error()));
  return std::string(*favorite ? "true" : "false");
}

}  // namespace brevanto::commands
