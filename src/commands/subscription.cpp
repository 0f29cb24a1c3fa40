/*
 * Turns the JSON arguments of the subscription commands into store reads, imports and store edits,
 * and shapes the outcome as JSON text or an error text. An add or edit first runs its import on
 * the blocking pool and only then hands the imported record to store_imported_subscription, so no
 * store read opened here lasts through a fetch or a parse. Activation, removal and mix mode
 * compare the enabled ids before and after their edit, within one store step, and pass the
 * difference to after_subscription_change. The runtime source instead restarts a running core
 * itself once the choice is stored.
 */
#include "commands/subscription.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "app/app_handle.hpp"
#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "commands/dispatcher.hpp"
#include "commands/subscription_tasks.hpp"
#include "domain/core_support.hpp"
#include "domain/node_draft_codecs.hpp"
#include "domain/node_json.hpp"
#include "domain/parse_result_json.hpp"
#include "domain/settings_json.hpp"
#include "domain/subscription_json.hpp"
#include "imports/import_tasks.hpp"
#include "imports/subscription_fetch.hpp"
#include "json/text_writer.hpp"
#include "storage/store_queries.hpp"
#include "storage/subscription_edits.hpp"
#include "storage/subscription_files.hpp"
#include "subscription/base64.hpp"
#include "subscription/core_support_report.hpp"
#include "subscription/share_link.hpp"
#include "subscription/detect.hpp"
#include "subscription/link_list.hpp"
#include "subscription/node_form.hpp"
#include "subscription/subscription_view.hpp"

namespace brevanto::commands {
namespace {

using imports::ImportOutcome;
using imports::ImportTaskResult;

// A text argument that is present and not blank.
bool given(const std::optional<std::string>& text) { return text && !trim_unicode_space(*text).empty(); }

CommandResult answer(ImportAnswer result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return imports::serialize_import_result(*result);
}

// Runs an import on the blocking pool, answering a failed pool task as `prefix` and its text.
ImportTaskResult import_on_pool(std::string_view prefix, std::function<ImportTaskResult()> work) {
  // `out` carries the typed result past run_blocking, whose own answer holds only text. Both
  // `work` and `out` are captured by reference, so this relies on run_blocking returning after the
  // task has ended, with `out` filled whenever it reports success.
  std::optional<ImportTaskResult> out;
  auto ran = run_blocking(prefix, [&]() -> CommandResult {
    out = work();
    return std::string();
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

ImportTaskResult fetch(imports::FetchRequest request) {
  return import_on_pool("subscription parse task: ", [&]() -> ImportTaskResult {
    auto fetched = imports::fetch_subscription(std::move(request));
    if (!fetched) return std::unexpected(fetched.error().message());
    return std::move(*fetched);
  });
}

ImportTaskResult file_import(std::string path, std::optional<std::string> name, std::optional<std::string> id) {
  return import_on_pool("subscription file task: ", [&] {
    return imports::import_local_config_blocking(std::move(path), std::move(name), std::move(id));
  });
}
// For a caller that already has the id, such as an edit. `text` is a view, so its owner must
// outlive the call.
ImportTaskResult text_import(std::string_view text, std::optional<std::string> name, std::optional<std::string> id) {
  return import_on_pool("subscription text task: ", [&] {
    return imports::import_subscription_text_blocking(text, std::move(name), std::move(id));
  });
}
// Chosen when the third argument is a callable and not an id: the import asks `id_beside` for the
// id during its own work, so hashing the text need not come first.
ImportTaskResult text_import(std::string_view text, std::optional<std::string> name,
                             const std::function<std::string()>& id_beside) {
  return import_on_pool("subscription text task: ",
                        [&] { return imports::import_subscription_text_blocking(text, std::move(name), id_beside); });
}
ImportTaskResult node_import(std::optional<std::string> name, std::optional<std::string> uri,
                             std::optional<ManualNodeDraft> form, std::optional<std::string> id) {
  return import_on_pool("subscription node task: ", [&] {
    return imports::import_single_node_blocking(std::move(name), std::move(uri), std::move(form), std::move(id));
  });
}
ImportTaskResult custom_import(std::string text, std::optional<std::string> name, std::optional<std::string> id) {
  return import_on_pool("subscription custom-config task: ", [&] {
    return imports::import_custom_config_blocking(std::move(text), std::move(name), std::move(id));
  });
}

// The configuration text of a custom add or edit: the content when given
// (untrimmed), else the file at `path` (8 MiB at most).
std::expected<std::string, std::string> custom_config_text(const std::optional<std::string>& content,
                                                           const std::optional<std::string>& path) {
  // Blank content counts as not given, so content of two spaces together with a path reads the
  // file.
  if (given(content)) return *content;
  if (!given(path)) return std::unexpected(std::string("content or path is required"));
  std::optional<std::expected<std::string, std::string>> out;
  // The result travels through `out` as in import_on_pool: the error tested below is a failed pool
  // task, while a failed read comes back inside `out`.
  auto ran = run_blocking("read file task: ", [&]() -> CommandResult {
    out = imports::read_file_task(*path);
    return std::string();
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

// Minutes between updates, never below 1: a request of 0 gives 1, no request with a fallback of
// 1440 gives 1440, and a fallback of 0 is raised to 1 too.
std::uint32_t interval_or(std::optional<std::uint32_t> requested, std::uint32_t fallback) {
  return std::max<std::uint32_t>(requested.value_or(fallback), 1);
}

// Declares `var` in the calling command and returns from that command when the argument is
// refused, so it needs `args` in scope and a CommandResult return type. It expands to two
// statements and cannot be the body of an unbraced `if`. Afterwards the value is `*var`.
#define ARG(var, type, cmd, key)                         \
  auto var = required_arg<type>(args, cmd, key);         \
  if (!var) return std::unexpected(std::move(var.error()))
// As ARG, but `*var` is itself a std::optional: `*name` is passed on as possibly absent, and
// `**name` is the text, to be read only once `given(*name)` has held.
#define OPT(var, type, cmd, key)                         \
  auto var = optional_arg<type>(args, cmd, key);         \
  if (!var) return std::unexpected(std::move(var.error()))

// The result can be null; the entries at the end test for that before they dereference it.
AppState* managed_state(AppHandle& app) { return app.state(); }

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::append_json_string(out, text);
  return out;
}

// How many refusals a "no proxies found" answer names, and how much of each.
constexpr std::size_t k_named_refusals = 3;
constexpr std::size_t k_refusal_chars = 200;

// Why the links of a pasted list were refused, as the import's skipped
// entries name them ("line-2: …"), the first few; empty when the text is
// no list of links (plain or base64).
std::string refused_link_reasons(std::string_view text) {
  // The line numbers in the reasons count within the trimmed text, or within the decoded text when
  // the paste was base64.
  text = trim_unicode_space(text);
  std::string decoded;
  // Plain text is tried first. Otherwise the text must decode, be valid UTF-8 and look like a link
  // list itself; failing one of these gives the empty answer, and the caller keeps its plain
  // error.
  if (!subscription::looks_like_link_list(text)) {
    auto inner = subscription::decode_base64_lenient(text);
    if (!inner || !is_valid_utf8(*inner) || !subscription::looks_like_link_list(*inner)) return {};
    // `text` is only a view, so the decoded bytes move into `decoded`, which lives to the end of
    // the function.
    decoded = std::move(*inner);
    text = decoded;
  }
  std::string named;
  std::size_t refused = 0;
  subscription::for_each_link_line(text, [&](std::size_t line_number, std::string_view line) {
    ProxyNode node;
    auto read = subscription::read_share_link(line, node);
    // The order of this test matters: `refused` goes up only for a line that failed to read. With
    // five broken links the first three are named, the fourth and fifth are just counted, and the
    // text ends in "; and 2 more". Returning true after the third lets the walk go on, so that the
    // count is complete.
    if (read || ++refused > k_named_refusals) return true;
    if (!named.empty()) named += "; ";
    named += fmt::format("line-{}: {}", line_number, truncate_chars(read.error(), k_refusal_chars));
    return true;
  });
  if (refused > k_named_refusals) named += fmt::format("; and {} more", refused - k_named_refusals);
  return named;
}

}  // namespace

CommandResult parse_subscription_text(std::string_view text) {
  auto parsed = subscription::parse_subscription_content(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return parsed_subscription_to_json(*parsed);
}

CommandResult parse_subscription_text_command(AppHandle&, const json::Value& args) {
  const auto content = required_text_arg(args, "parse_subscription_text", "content");
  if (!content) return std::unexpected(content.error());
  return parse_subscription_text(*content);
}

// ---------------------------------------------------------------------------
// Reading.

CommandResult list_subscriptions(AppState& state, const json::Value&) {
  std::vector<SubscriptionSummary> rows;
  {
    // The summaries are built while the store is read, and the block ends that read before they
    // are turned into JSON.
    auto data = state.store.read();
    rows.reserve(data->subscriptions.size());
    for (const auto& s : data->subscriptions) rows.push_back(subscription::subscription_source_summary(s));
  }
  return subscription_summary_list_to_json(rows);
}

CommandResult list_subscription_urls(AppState& state, const json::Value&) {
  std::vector<SubscriptionUrl> rows;
  {
    auto data = state.store.read();
    for (const auto& s : data->subscriptions)
      if (const auto* url = std::get_if<subscription_source::Url>(&s.source)) rows.push_back({s.id, url->url});
  }
  return subscription_url_list_to_json(rows);
}

CommandResult get_subscription(AppState& state, const json::Value& args) {
  ARG(id, std::string, "get_subscription", "id");
  SubscriptionDetail detail;
  {
    auto data = state.store.read();
    const auto* s = storage::find_subscription(data->subscriptions, *id);
    if (!s) return std::unexpected(AppError::not_found(*id).message());
    detail = subscription::subscription_view(*s);
    // For a single-node subscription the editable draft is rebuilt from the stored node. The first
    // node with this subscription id is taken; with none stored, `detail.node` stays as the view
    // left it.
    if (detail.source_kind == "node") {
      for (const auto& stored : data->nodes) {
        if (stored.subscription_id == *id) {
          detail.node = subscription::node_to_draft(stored.node);
          break;
        }
      }
    }
  }
  return subscription_detail_to_json(detail);
}

// When raw_subscription_text has no text to give, the answer is JSON null and not an error, unlike
// an unknown id in get_subscription.
CommandResult get_subscription_raw_config(AppState& state, const json::Value& args) {
  ARG(id, std::string, "get_subscription_raw_config", "id");
  std::optional<std::string> text;
  {
    auto data = state.store.read();
    text = raw_subscription_text(state, *data, *id);
  }
  if (!text) return std::string("null");
  return json_string(*text);
}

CommandResult get_subscription_core_support(AppState& state, const json::Value& args) {
  ARG(id, std::string, "get_subscription_core_support", "id");
  std::optional<std::string> text;
  {
    auto data = state.store.read();
    // Separates an unknown id, which is an error, from a known subscription without raw text,
    // which answers null. Both lookups use the same `data`, so the subscription cannot vanish
    // between them.
    if (!storage::find_subscription(data->subscriptions, *id))
      return std::unexpected(AppError::not_found(*id).message());
    text = raw_subscription_text(state, *data, *id);
  }
  if (!text) return std::string("null");
  auto report = subscription::compute_core_support(*text);
  if (!report) return std::unexpected(report.error().message());
  return core_support_to_json(*report);
}

CommandResult list_subscription_nodes(AppState& state, const json::Value& args) {
  ARG(id, std::string, "list_subscription_nodes", "id");
  std::string out = "[";
  // The read stays open for the whole loop here, since the nodes are written out straight from the
  // store without a copy.
  auto data = state.store.read();
  for (const auto& stored : data->nodes) {
    if (stored.subscription_id != *id) continue;
    // The opening bracket alone makes the size 1, so a larger size means a node is already in: two
    // nodes give "[a,b]", none gives "[]".
    if (out.size() > 1) out += ',';
    out += proxy_node_to_json(stored.node);
  }
  out += ']';
  return out;
}

CommandResult read_import_file(AppState&, const json::Value& args) {
  ARG(raw_path, std::string, "read_import_file", "path");
  const std::filesystem::path path(std::string(trim_unicode_space(*raw_path)));
  std::error_code ec;
  // One query serves both the existence test and the file kind test below; a failed query is
  // answered like a missing file.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(fmt::format("file not found: {}", path.string()));
  constexpr std::string_view too_large = "file too large (max 8 MB)";
  // The early size test is for regular files, as file_size gives no portable answer for other
  // kinds; those depend on the bounded read below.
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) > imports::k_max_import_bytes)
    return std::unexpected(std::string(too_large));
  // Reads at most one byte past the limit, so a file that grows meanwhile is still refused.
  auto text = read_file_limited(path, imports::k_max_import_bytes);
  if (!text) {
    // Matches the start of read_file_limited's error text, so a new wording there must be carried
    // over here, or a file that grew would be answered with a different message.
    if (text.error().starts_with("file is larger than")) return std::unexpected(std::string(too_large));
    return std::unexpected(std::move(text.error()));
  }
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return json_string(*text);
}

// ---------------------------------------------------------------------------
// Adding, editing, refreshing.

CommandResult add_subscription_url(AppState& state, const json::Value& args) {
  constexpr std::string_view cmd = "add_subscription_url";
  OPT(name, std::string, cmd, "name");
  ARG(url, std::string, cmd, "url");
  OPT(via_proxy, bool, cmd, "viaProxy");
  OPT(auto_update, bool, cmd, "autoUpdate");
  OPT(interval, std::uint32_t, cmd, "autoUpdateIntervalMin");
  OPT(user_agent, std::string, cmd, "userAgent");

  // The id is worked out from the trimmed address before the fetch, and this local holds the
  // reservation until the store step has returned.
  const auto reserved =
      new_subscription_id(state, subscription_source::Url{std::string(trim_unicode_space(*url))});
  auto imported = fetch({.url = *url,
                         .name = *name,
                         .subscription_id = reserved.id(),
                         .user_agent = *user_agent,
                         .mixed_port = read_mixed_port(state),
                         .via_proxy = via_proxy->value_or(false)});
  if (!imported) return std::unexpected(std::move(imported.error()));
  imported->subscription.auto_update = auto_update->value_or(false);
  // Without a requested interval an added subscription gets 1440 minutes, which is one day.
  imported->subscription.auto_update_interval_min = interval_or(*interval, 1440);
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Add));
}

CommandResult add_subscription_file(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  constexpr std::string_view cmd = "add_subscription_file";
  OPT(name, std::string, cmd, "name");
  ARG(path, std::string, cmd, "path");
  OPT(auto_update, bool, cmd, "autoUpdate");
  OPT(interval, std::uint32_t, cmd, "autoUpdateIntervalMin");
  // The file's text is stored, not the path: an automatic update would only
  // import the same text again, so the policy arguments are not applied.
  // The id comes from the text itself, so adding the same file again
  // replaces the subscription in place.
  auto imported = file_import(*path, *name, std::nullopt);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Add, batch));
}

CommandResult add_subscription_text(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  constexpr std::string_view cmd = "add_subscription_text";
  OPT(name, std::string, cmd, "name");
  // The text is read where the arguments hold it: a pasted list is megabytes.
  const auto content = required_text_arg(args, cmd, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  // A view into the arguments: the hash and the staged file both use this trimmed form, while the
  // import is given the untrimmed content.
  const auto text = trim_unicode_space(*content);
  // The text, megabytes for a pasted list, is hashed for its id and written
  // and flushed as the file the subscription keeps (its trimmed form, as its
  // source holds it) while it is parsed: the change has then only to rename
  // the file into place, and the import makes no copy of it for the file.
  std::optional<ReservedSubscriptionId> reserved;
  // Empty when the import never asked for an id, otherwise the staged file or the error of staging
  // it. A staging error does not stop the import here; it goes on to the store step with the
  // result.
  std::optional<std::expected<StagedFile, AppError>> staged;
  auto imported = text_import(*content, *name, [&] {
    reserved.emplace(new_text_subscription_id(state, text));
    // Staging needs the id, so the reservation comes first. Both live outside the lambda because
    // the store step still needs them after the import.
    staged = storage::stage_subscription_file(state.data_dir, reserved->id(), text);
    return reserved->id();
  });
  if (!imported) {
    // A user who pasted one broken link learns why it was refused.
    if (imported.error() == AppError::no_proxies_found().message()) {
      // Only the "no proxies" error gets the reasons added after a colon; when there are none, the
      // import's own text is answered unchanged.
      if (auto reasons = refused_link_reasons(*content); !reasons.empty()) return std::unexpected(imported.error() + ": " + reasons);
    }
    return std::unexpected(std::move(imported.error()));
  }
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Add, batch, std::move(staged)));
}

CommandResult add_subscription_node(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  constexpr std::string_view cmd = "add_subscription_node";
  OPT(name, std::string, cmd, "name");
  OPT(uri, std::string, cmd, "uri");
  OPT(node, ManualNodeDraft, cmd, "node");
  // A share link gives the text an id is reserved from. A node entered only as a form has no link,
  // so the import is given no id.
  std::optional<ReservedSubscriptionId> reserved;
  if (given(*uri))
    reserved.emplace(new_subscription_id(state, subscription_source::Node{std::string(trim_unicode_space(**uri))}));
  auto imported = node_import(*name, *uri, *node, reserved ? std::optional(reserved->id()) : std::nullopt);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Add, batch));
}

CommandResult add_subscription_custom(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  constexpr std::string_view cmd = "add_subscription_custom";
  OPT(name, std::string, cmd, "name");
  OPT(content, std::string, cmd, "content");
  OPT(path, std::string, cmd, "path");
  auto text = custom_config_text(*content, *path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The source takes a copy of the text, and this must happen before the next line moves the text
  // away.
  const auto reserved = new_subscription_id(state, subscription_source::Custom{*text, CustomConfigKind::Singbox});
  auto imported = custom_import(std::move(*text), *name, reserved.id());
  if (!imported) return std::unexpected(std::move(imported.error()));
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Add, batch));
}

CommandResult refresh_subscription(AppState& state, const json::Value& args) {
  ARG(id, std::string, "refresh_subscription", "id");
  OPT(via_proxy, bool, "refresh_subscription", "viaProxy");
  // A missing viaProxy goes on as an empty optional and not as false, so the task can tell "no
  // choice made" from "do not use the proxy".
  return answer(refresh_subscription_task(state, *id, *via_proxy));
}

CommandResult update_subscription(AppState& state, const json::Value& args) {
  constexpr std::string_view cmd = "update_subscription";
  ARG(id, std::string, cmd, "id");
  OPT(name, std::string, cmd, "name");
  ARG(kind_arg, std::string, cmd, "kind");
  OPT(url, std::string, cmd, "url");
  OPT(path, std::string, cmd, "path");
  OPT(content, std::string, cmd, "content");
  OPT(uri, std::string, cmd, "uri");
  OPT(node, ManualNodeDraft, cmd, "node");
  OPT(via_proxy, bool, cmd, "viaProxy");
  OPT(auto_update, bool, cmd, "autoUpdate");
  OPT(interval, std::uint32_t, cmd, "autoUpdateIntervalMin");
  OPT(user_agent, std::string, cmd, "userAgent");

  // A copy, so that no read of the store stays open while the import runs, which can mean a
  // download. An unknown id is refused before that work begins.
  std::optional<Subscription> current;
  {
    auto data = state.store.read();
    if (const auto* s = storage::find_subscription(data->subscriptions, *id)) current = *s;
  }
  if (!current) return std::unexpected(AppError::not_found(*id).message());
  const std::string chosen_name = given(*name) ? std::string(trim_unicode_space(**name)) : current->name;
  const bool proxy_choice = via_proxy->value_or(current->via_proxy);
  const auto mixed_port = read_mixed_port(state);

  std::string kind = *kind_arg;
  for (auto& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  ImportTaskResult imported;
  // Each branch passes the existing id to its import, and the kind may differ from the stored one:
  // a URL subscription can become a text one under the same id.
  if (kind == "url") {
    if (!given(*url)) return std::unexpected(std::string("url is required"));
    imported = fetch({.url = std::string(trim_unicode_space(**url)),
                      .name = chosen_name,
                      .subscription_id = *id,
                      .user_agent = *user_agent,
                      .mixed_port = mixed_port,
                      .via_proxy = proxy_choice});
  } else if (kind == "file") {
    if (!given(*path)) return std::unexpected(std::string("path is required"));
    imported = file_import(std::string(trim_unicode_space(**path)), chosen_name, *id);
  } else if (kind == "text") {
    if (!given(*content)) return std::unexpected(std::string("content is required"));
    imported = text_import(trim_unicode_space(**content), chosen_name, *id);
  } else if (kind == "node") {
    imported = node_import(chosen_name, *uri, *node, *id);
  } else if (kind == "custom" || kind == "singbox") {
    auto text = custom_config_text(*content, *path);
    if (!text) return std::unexpected(std::move(text.error()));
    imported = custom_import(std::move(*text), chosen_name, *id);
  } else {
    return std::unexpected(std::string("kind must be url, file, text, node, or custom"));
  }
  if (!imported) return std::unexpected(std::move(imported.error()));

  // Decided by the source the import produced, not by the kind argument. A URL keeps the stored
  // update settings where none were sent: a stored interval of 60 stays 60, and a sent 0 becomes
  // 1. Other sources have no address to fetch again, so proxy use and automatic update are
  // switched off.
  auto& record = imported->subscription;
  if (std::holds_alternative<subscription_source::Url>(record.source)) {
    record.via_proxy = proxy_choice;
    record.auto_update = auto_update->value_or(current->auto_update);
    record.auto_update_interval_min = interval_or(*interval, current->auto_update_interval_min);
  } else {
    record.via_proxy = false;
    record.auto_update = false;
  }
  // The stored enabled flag is read again inside the store step, so an
  // activation made while the import ran is not undone.
  return answer(store_imported_subscription(state, std::move(*imported), StoreMode::Replace));
}

// ---------------------------------------------------------------------------
// Changing which subscriptions feed the core.

CommandResult activate_subscription(AppState& state, ProxyControl& proxy, const json::Value& args,
                                    storage::EditBatch* batch) {
  ARG(id, std::string, "activate_subscription", "id");
  // The same `store` goes to the edit and to the follow-up below, so that both work with the
  // caller's batch when one is given.
  const auto store = shared_store(state, batch);
  bool enabled_changed = false;
  std::vector<SubscriptionSummary> rows;
  auto edited = storage::mutate_store(store, [&](StoreData& data) -> std::expected<void, AppError> {
    // Taken inside the step and before the edit, so that another command's change is not counted
    // as this one's.
    const auto before = enabled_subscription_ids(data);
    if (auto done = storage::store_activate_subscription(data, *id); !done) return done;
    // Built from the store as this edit left it, so the answer shows no later change.
    // std::as_const keeps the walk from asking for mutable access.
    for (const auto& s : std::as_const(data.subscriptions))
      rows.push_back(subscription::subscription_source_summary(s));
    enabled_changed = enabled_subscription_ids(data) != before;
    return {};
  });
  if (!edited) return std::unexpected(edited.error().message());
  after_subscription_change(state, proxy, store, enabled_changed, *id);
  return subscription_summary_list_to_json(rows);
}

CommandResult remove_subscription(AppState& state, ProxyControl& proxy, const json::Value& args,
                                  storage::EditBatch* batch) {
  ARG(id, std::string, "remove_subscription", "id");
  const auto store = shared_store(state, batch);
  bool enabled_changed = false;
  auto edited = storage::mutate_store(store, [&](StoreData& data) -> std::expected<void, AppError> {
    const auto before = enabled_subscription_ids(data);
    if (auto done = storage::store_remove_subscription(data, *id); !done) return done;
    // Removing a subscription that was not enabled can leave the ids equal; the flag then stays
    // false and the follow-up is told that nothing changed for the core.
    enabled_changed = enabled_subscription_ids(data) != before;
    return {};
  });
  if (!edited) return std::unexpected(edited.error().message());
  // The files go only once the store that named them is saved without them.
  storage::after_save(store, [&state, id = *id] {
    storage::remove_custom_config_files(state.data_dir, id);
    storage::remove_subscription_file(state.data_dir, id);
  });
  after_subscription_change(state, proxy, store, enabled_changed, "remove");
  return std::string("null");
}

CommandResult set_mix_mode(AppState& state, ProxyControl& proxy, const json::Value& args, storage::EditBatch* batch) {
  ARG(mix, bool, "set_mix_mode", "mix");
  const auto store = shared_store(state, batch);
  bool enabled_changed = false;
  AppSettings settings;
  auto edited = storage::mutate_store(store, [&](StoreData& data) -> std::expected<void, AppError> {
    const auto before = enabled_subscription_ids(data);
    // The mode is set first because the normalization gets its settings from `data`; in the other
    // order it would still see the old mode.
    data.settings.mix_mode = *mix;
    storage::normalize_active_subscriptions(data);
    settings = data.settings;
    enabled_changed = enabled_subscription_ids(data) != before;
    return {};
  });
  if (!edited) return std::unexpected(edited.error().message());
  after_subscription_change(state, proxy, store, enabled_changed, "mix-mode");
  return serialize_settings_json(settings);
}

CommandResult set_runtime_source(AppState& state, ProxyControl& proxy, const json::Value& args) {
  ARG(source, std::string, "set_runtime_source", "source");
  const auto id = parse_runtime_source(*source);
  auto edited =
      mutate_store(state, [&](StoreData& data) { return storage::apply_runtime_source(data, id); });
  if (!edited) return std::unexpected(edited.error().message());
  // The choice is stored before the restart, so the store already holds it when the core comes up
  // again. A stopped core is left stopped. When the restart fails, its error is answered and the
  // stored choice stays.
  if (proxy.core_running(state)) {
    auto restarted = run_blocking("switch config task: ", [&]() -> CommandResult {
      auto done = proxy.restart(state, state.resource_dir);
      if (!done) return std::unexpected(std::move(done.error()));
      return std::string();
    });
    if (!restarted) return std::unexpected(std::move(restarted.error()));
  }
  // Read again from the store, so a change made during the restart shows in the answer.
  return serialize_settings_json(store_settings_snapshot(state));
}

// Writes a dispatcher entry around a command body: it fetches the state, answers state_not_managed
// when there is none, and adds the proxy control. `name` serves only that error text.
#define APP_ENTRY(entry, body, name)                                             \
  CommandResult entry(AppHandle& app, const json::Value& args) {                 \
    AppState* state = managed_state(app);                                        \
    if (!state) return std::unexpected(state_not_managed(name));                 \
    return body(*state, app.proxy_control(), args);                              \
  }
// As APP_ENTRY, with the dispatcher's batch passed through; it is null when the entry is called
// without one.
#define APP_EDIT_ENTRY(entry, body, name)                                                  \
  CommandResult entry(AppHandle& app, const json::Value& args, storage::EditBatch* batch) { \
    AppState* state = managed_state(app);                                                  \
    if (!state) return std::unexpected(state_not_managed(name));                           \
    return body(*state, app.proxy_control(), args, batch);                                 \
  }

// The last entry takes no batch: set_runtime_source makes its edit directly on `state` and may
// restart the core before it answers.
APP_EDIT_ENTRY(activate_subscription_command, activate_subscription, "activate_subscription")
APP_EDIT_ENTRY(remove_subscription_command, remove_subscription, "remove_subscription")
APP_EDIT_ENTRY(set_mix_mode_command, set_mix_mode, "set_mix_mode")
APP_ENTRY(set_runtime_source_command, set_runtime_source, "set_runtime_source")

}  // namespace brevanto::commands
