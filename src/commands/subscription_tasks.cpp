/*
 * Turns an import outcome into a stored subscription together with its files, and re-runs imports
 * for subscriptions already stored. A refresh claims the id's slot, copies the record, imports
 * again according to the source's type with the store unlocked, then copies the record a second
 * time to catch edits made meanwhile. The outcome goes through store_imported_subscription, and
 * its answer is published to the callers waiting on the same id. Two pieces of state are
 * process-wide, the set of reserved ids and the refresh table, and each has its own mutex apart
 * from the store's locks.
 */
#include "commands/subscription_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "base/file_io.hpp"
#include "commands/blocking.hpp"
#include "imports/import_tasks.hpp"
#include "imports/subscription_fetch.hpp"
#include "log/app_log.hpp"
#include "storage/store_queries.hpp"
#include "storage/subscription_edits.hpp"
#include "storage/subscription_files.hpp"
#include "subscription/node_form.hpp"
#include "subscription/subscription_view.hpp"

namespace brevanto::commands {
namespace {

// Guards g_reserved_ids. It is taken with no store guard held, so the two locks have no order
// between them to keep.
std::mutex g_reserved_mutex;
std::unordered_set<std::string> g_reserved_ids;

// Runs `work` on the blocking pool; a failed pool task answers `prefix` and its text.
template <class T>
std::expected<T, std::string> on_blocking_pool(std::string_view prefix, std::function<std::expected<T, std::string>()> work) {
  // run_blocking carries only a string result, so the typed one travels through this variable. The
  // lambda captures it by reference, which relies on run_blocking returning only once the work has
  // ended.
  std::optional<std::expected<T, std::string>> out;
  auto ran = run_blocking(prefix, [&]() -> CommandResult {
    out = work();
    // The empty string only says that the work ran. A failure of the work itself stays in `out`
    // and reaches the caller without `prefix`.
    return std::string();
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

using ImportTaskResult = imports::ImportTaskResult;

ImportTaskResult fetch_on_pool(imports::FetchRequest request) {
  return on_blocking_pool<imports::ImportOutcome>("subscription parse task: ", [&]() -> ImportTaskResult {
    auto fetched = imports::fetch_subscription(std::move(request));
    if (!fetched) return std::unexpected(fetched.error().message());
    return std::move(*fetched);
  });
}

bool sources_match(const SubscriptionSource& a, const SubscriptionSource& b) { return a == b; }

// Answers a copy, so the store's read guard ends here and is not held through an import that may
// take as long as a network fetch.
std::optional<Subscription> subscription_snapshot(AppState& state, const std::string& id) {
  auto data = state.store.read();
  if (const auto* s = storage::find_subscription(data->subscriptions, id)) return *s;
  return std::nullopt;
}

std::string not_found_text(const std::string& id) { return AppError::not_found(id).message(); }

// Imports `current` again from its own source, under its own name and id.
ImportTaskResult reimport(AppState& state, const Subscription& current, bool via_proxy) {
  const auto& id = current.id;
  return std::visit(
      [&](const auto& source) -> ImportTaskResult {
        using S = std::decay_t<decltype(source)>;
        namespace src = subscription_source;
        // Only this kind of source uses `via_proxy` and the user agent; the other branches import
        // from local data and ignore the override.
        if constexpr (std::is_same_v<S, src::Url>) {
          return fetch_on_pool({.url = source.url,
                                .name = current.name,
                                .subscription_id = id,
                                .user_agent = current.user_agent,
                                .mixed_port = read_mixed_port(state),
                                .via_proxy = via_proxy});
        } else if constexpr (std::is_same_v<S, src::File>) {
          return on_blocking_pool<imports::ImportOutcome>("subscription file task: ", [&] {
            return imports::import_local_config_blocking(source.path, current.name, id);
          });
        } else if constexpr (std::is_same_v<S, src::Text>) {
          return on_blocking_pool<imports::ImportOutcome>("subscription text task: ", [&] {
            return imports::import_subscription_text_blocking(source.content, current.name, id);
          });
        } else if constexpr (std::is_same_v<S, src::Node>) {
          // A node source without a URI was entered as a form, so the form is rebuilt from the
          // first stored node that belongs to this id. The read guard ends with the block, before
          // the pool task starts.
          std::optional<ManualNodeDraft> form;
          if (!source.uri) {
            auto data = state.store.read();
            for (const auto& stored : data->nodes) {
              if (stored.subscription_id == id) {
                form = subscription::node_to_draft(stored.node);
                break;
              }
            }
          }
          return on_blocking_pool<imports::ImportOutcome>("subscription node task: ", [&] {
            return imports::import_single_node_blocking(current.name, source.uri, form, id);
          });
        } else {
          // The branch for custom configurations is also the fallback: a source type added later
          // would land here and need a `content` member to compile.
          return on_blocking_pool<imports::ImportOutcome>("subscription custom-config task: ", [&] {
            return imports::import_custom_config_blocking(source.content, current.name, id);
          });
        }
      },
      current.source);
}

}  // namespace

ReservedSubscriptionId::~ReservedSubscriptionId() {
  // A moved-from object has an empty id and leaves the set alone, so the reservation ends only
  // with the object that holds it last.
  if (id_.empty()) return;
  std::lock_guard lock(g_reserved_mutex);
  g_reserved_ids.erase(id_);
}

namespace {

ReservedSubscriptionId reserve_subscription_id(AppState& state, std::string candidate) {
  std::vector<Subscription> taken;
  {
    auto data = state.store.read();
    taken.reserve(data->subscriptions.size());
    // unique_subscription_id compares against records, so bare ones holding just the id are
    // enough; nodes and sources are not copied.
    for (const auto& s : data->subscriptions) taken.push_back(Subscription{.id = s.id, .source = {}});
  }
  // Held from reading the reserved ids to inserting the new one. Released in between, two adds
  // with the same candidate could both find it free and take it.
  std::lock_guard lock(g_reserved_mutex);
  for (const auto& id : g_reserved_ids) taken.push_back(Subscription{.id = id, .source = {}});
  auto id = imports::unique_subscription_id(taken, std::move(candidate));
  g_reserved_ids.insert(id);
  return ReservedSubscriptionId(std::move(id));
}

}  // namespace

ReservedSubscriptionId new_subscription_id(AppState& state, const SubscriptionSource& source) {
  return reserve_subscription_id(state, imports::derive_subscription_id(source));
}

ReservedSubscriptionId new_text_subscription_id(AppState& state, std::string_view content) {
  return reserve_subscription_id(state, imports::derive_text_subscription_id(content));
}

ImportAnswer store_imported_subscription(AppState& state, imports::ImportOutcome outcome, StoreMode mode,
                                         storage::EditBatch* batch,
                                         std::optional<std::expected<StagedFile, AppError>> staged_text) {
  auto& record = outcome.subscription;
  // The id and the counts are copied now because the edit may move the record away, while the file
  // writes, the log lines and the answer still need them.
  const std::string id = record.id;
  const auto node_count = record.node_count;
  const auto skipped_count = record.skipped_count;
  const auto* custom = std::get_if<subscription_source::Custom>(&record.source);
  bool enabled_nodes_changed = false;
  SubscriptionSummary summary;
  // The raw text is the only copy of a fetched subscription's body, and a
  // custom configuration's file is what it runs: each is written as part of
  // the change (while the store's text is made, and before the store that
  // names it is saved), and put back when the store's save fails. Only once
  // the edit has found the id to be ours are they written: a refused id would
  // overwrite another subscription's file. A text staged beside its file
  // ahead of this is only renamed into place then.
  std::optional<FileBefore> config_before;
  // Both stay empty until their file is about to be written, so a rollback touches only files this
  // change reached. A refused edit leaves both empty and restores nothing.
  std::optional<FileBefore> text_before;
  const storage::BesideWrite write_files = [&]() -> std::expected<void, AppError> {
    if (custom) {
      // The earlier state has to be captured before the write, which would otherwise destroy what
      // restore() needs.
      config_before.emplace(FileBefore::of(storage::custom_config_file_path(state.data_dir, id, custom->kind),
                                           storage::k_max_subscription_file_bytes));
      if (auto written = storage::write_config_file(state.data_dir, id, custom->content, custom->kind); !written)
        return std::unexpected(written.error());
    }
    // A text staged by the caller is the stored text (the import kept none).
    if (outcome.stored_text || staged_text) {
      text_before.emplace(FileBefore::of(storage::subscription_file_path(state.data_dir, id),
                                         storage::k_max_subscription_file_bytes));
      // `staged_text` has two layers: the optional tells whether the caller staged a text, the
      // expected whether that staging worked. A failed staging surfaces here and fails the whole
      // change.
      const auto put_in_place = [&]() -> std::expected<void, AppError> {
        if (!*staged_text) return std::unexpected(staged_text->error());
        if (auto placed = (*staged_text)->put_in_place(); !placed) return std::unexpected(AppError::io(placed.error()));
        return {};
      };
      // A staged text wins over `outcome.stored_text`. The latter is dereferenced only when
      // nothing was staged, and the condition above then guarantees that it is present.
      if (auto written =
              staged_text ? put_in_place() : storage::write_subscription_file(state.data_dir, id, *outcome.stored_text);
          !written) {
        append_app_log(LogLevel::Error, "subscription",
                       fmt::format("{}: failed to persist raw config body: {}", id, written.error().message()));
        return std::unexpected(written.error());
      }
    }
    return {};
  };
  const auto edit = [&](StoreData& data) -> std::expected<void, AppError> {
    // Views: the version this edit started from holds every node it removes.
    auto before = storage::enabled_subscription_node_id_views(data);
    const auto* existing = storage::find_subscription(std::as_const(data.subscriptions), id);
    if (mode == StoreMode::Replace) {
      // Read under the same lock as the store: an activation made while the
      // import ran is kept.
      if (!existing) return std::unexpected(AppError::not_found(id));
      record.enabled = existing->enabled;
    } else if (!existing) {
      // Reached only for an id not yet stored. In Add mode a taken id skips both branches, so its
      // record enters with the `enabled` value the import gave it.
      if (auto fresh = storage::check_new_subscription_id(data, id); !fresh) return fresh;
      const auto& all = std::as_const(data.subscriptions);
      // With no active subscription stored, a new node subscription enters enabled; with one
      // already active it enters disabled. A custom configuration enters disabled either way.
      record.enabled = !custom && std::none_of(all.begin(), all.end(), storage::is_active_subscription);
    }
    // The record goes into the store whole (a pasted list's holds its text),
    // but for a custom configuration's, whose content the file written after
    // the edit is made from.
    if (auto added = storage::store_add_subscription(data, custom ? Subscription(record) : std::move(record),
                                                     std::move(outcome.nodes));
        !added)
      return added;
    // Has to come before the summary and the node comparison, since it may alter which
    // subscriptions are enabled and both must report the final state.
    storage::normalize_active_subscriptions(data);
    // Looked up again rather than read from `record`, which may have been moved from and would not
    // show what the normalisation did.
    summary =
        subscription::subscription_source_summary(*storage::find_subscription(std::as_const(data.subscriptions), id));
    enabled_nodes_changed = storage::node_ids_differ(std::move(before), storage::enabled_subscription_node_id_views(data));
    return {};
  };
  const auto store = shared_store(state, batch);
  // Holds pointers to the two optionals because they are still empty when this lambda is made;
  // write_files fills them later. Restore results are dropped so that the caller gets the error
  // that caused the rollback.
  const auto put_files_back = [text = &text_before, config = &config_before] {
    if (*text) (void)(*text)->restore();
    if (*config) (void)(*config)->restore();
  };
  auto stored = storage::mutate_store_beside(store, edit, write_files);
  if (!stored) {
    // Also covers a change that stopped halfway: if the configuration file was written and the
    // text then failed, the configuration file is put back.
    put_files_back();
    return std::unexpected(stored.error().message());
  }
  if (text_before || config_before) {
    // With a batch the save comes after this function has returned, so the captured file states
    // move into the callback instead of being referenced from this frame.
    storage::if_not_saved(store, [text = std::move(text_before), config = std::move(config_before)] {
      if (text) (void)text->restore();
      if (config) (void)config->restore();
    });
  }
  if (enabled_nodes_changed) {
    storage::after_save(store, [&state, id] {
      append_app_log(LogLevel::Info, "subscription",
                     fmt::format("{}: enabled node set changed; queued core rebuild", id));
      state.settings_effects->queue_rule_apply();
    });
  }
  return imports::ImportResult{.subscription = std::move(summary),
                               .node_count = node_count,
                               .skipped_count = skipped_count,
                               .skipped = std::move(outcome.skipped),
                               .notes = std::move(outcome.notes)};
}

RefreshTable::Slot::~Slot() {
  // A moved-from slot has a null `cell_` and stays silent, so passing the slot out of claim() does
  // not cancel the refresh.
  if (!done_ && cell_) publish(std::unexpected(std::string(k_refresh_cancelled)));
}

// The value is set first, then the waiters are woken, and the table entry goes last. A caller that
// claims the id just before the release gets the finished cell, and its wait returns at once.
ImportAnswer RefreshTable::Slot::publish(ImportAnswer result) {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = result;
  }
  cell_->ready.notify_all();
  table_->release(id_, cell_);
  done_ = true;
  return result;
}

std::variant<RefreshTable::Slot, std::shared_ptr<RefreshTable::Cell>> RefreshTable::claim(const std::string& id) {
  // Lookup and insertion share one lock, so of several callers arriving together exactly one gets
  // the Slot and the others get its cell.
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) return it->second;
  auto cell = std::make_shared<Cell>();
  slots_.emplace(id, cell);
  return Slot(*this, id, std::move(cell));
}

// The predicate covers a value published before the wait began as well as spurious wake-ups. The
// result is copied, since several waiters may read the same cell.
ImportAnswer RefreshTable::wait(Cell& cell) {
  std::unique_lock lock(cell.mutex);
  cell.ready.wait(lock, [&] { return cell.value.has_value(); });
  return *cell.value;
}

void RefreshTable::release(const std::string& id, const std::shared_ptr<Cell>& cell) {
  std::lock_guard lock(mutex_);
  // Comparing the cell makes sure that a slot removes only its own entry, not one made by a later
  // refresh of the same id.
  if (auto it = slots_.find(id); it != slots_.end() && it->second == cell) slots_.erase(it);
}

RefreshTable& refresh_table() {
  static RefreshTable table;
  return table;
}

ImportAnswer refresh_subscription_task(AppState& state, const std::string& id, std::optional<bool> via_proxy) {
  auto claimed = refresh_table().claim(id);
  // A caller that joins a running refresh takes its result as it is; the joining caller's own
  // `via_proxy` plays no part.
  if (auto* running = std::get_if<std::shared_ptr<RefreshTable::Cell>>(&claimed)) return RefreshTable::wait(**running);
  auto& slot = std::get<RefreshTable::Slot>(claimed);

  const auto before = subscription_snapshot(state, id);
  if (!before) return slot.publish(std::unexpected(not_found_text(id)));
  auto imported = reimport(state, *before, via_proxy.value_or(before->via_proxy));
  if (!imported) return slot.publish(std::unexpected(std::move(imported.error())));

  // The import ran without the store's lock, so the subscription may have been removed or edited
  // since the first snapshot. A changed source means the result belongs to the old address or
  // content and is dropped.
  const auto now = subscription_snapshot(state, id);
  if (!now) return slot.publish(std::unexpected(not_found_text(id)));
  if (!sources_match(before->source, now->source))
    return slot.publish(std::unexpected(std::string(k_source_changed)));

  auto& record = imported->subscription;
  // Settings come from the second snapshot, so a subscription renamed from A to B during the fetch
  // stays B. `enabled` is absent here because Replace mode reads it inside the store's edit.
  record.name = now->name;
  record.user_agent = now->user_agent;
  record.via_proxy = via_proxy.value_or(now->via_proxy);
  record.auto_update = now->auto_update;
  // Keeps the interval at one minute or more: a stored 0 becomes 1, a stored 30 stays 30.
  record.auto_update_interval_min = std::max<std::uint32_t>(now->auto_update_interval_min, 1);
  return slot.publish(store_imported_subscription(state, std::move(*imported), StoreMode::Replace));
}

std::vector<std::string> enabled_subscription_ids(const StoreData& data) {
  std::vector<std::string> ids;
  for (const auto& s : data.subscriptions)
    if (s.enabled) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void after_subscription_change(AppState& state, ProxyControl& proxy, const storage::SharedStore& store,
                               bool enabled_changed, std::string_view reason) {
  if (!enabled_changed) return;
  // The callback may run after this call has returned, so `reason` is copied into a string of its
  // own; `state` and `proxy` are held by reference and must outlive the save.
  storage::after_save(store, [&state, &proxy, reason = std::string(reason)] {
    // Asked when the save is done, not when the change was made, so a core stopped in between gets
    // no rebuild queued.
    if (!proxy.core_running(state)) return;
    append_app_log(LogLevel::Info, "subscription",
                   fmt::format("{}: enabled node set changed; queued core rebuild", reason));
    state.settings_effects->queue_rule_apply();
  });
}

std::optional<std::string> raw_subscription_text(const AppState& state, const StoreData& data, std::string_view id) {
  const auto* s = storage::find_subscription(data.subscriptions, id);
  if (!s) return std::nullopt;
  return std::visit(
      [&](const auto& source) -> std::optional<std::string> {
        using S = std::decay_t<decltype(source)>;
        namespace src = subscription_source;
        if constexpr (std::is_same_v<S, src::Node>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, src::Url> || std::is_same_v<S, src::File>) {
          return storage::read_subscription_file(state.data_dir, s->id);
        } else {
          if (auto file = storage::read_subscription_file(state.data_dir, s->id)) return file;
          return source.content;
        }
      },
      s->source);
}

}  // namespace brevanto::commands
