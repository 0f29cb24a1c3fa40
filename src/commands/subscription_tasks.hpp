// The work behind the subscription commands: the one store step every add,
// edit and refresh ends in, the ids of new subscriptions, one refresh at a
// time per subscription, and the reads and edits of the stored list.
// Callers hold no lock; each function takes the store's locks itself.
#pragma once
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/file_io.hpp"
#include "domain/app_error.hpp"
#include "domain/subscription.hpp"
#include "imports/import.hpp"
#include "storage/store_data.hpp"

namespace brevanto {
class AppState;
class ProxyControl;
}  // namespace brevanto

namespace brevanto::storage {
class EditBatch;
struct SharedStore;
}  // namespace brevanto::storage

namespace brevanto::commands {

using ImportAnswer = std::expected<imports::ImportResult, std::string>;

inline constexpr std::string_view k_refresh_cancelled = "订阅更新任务已取消";
inline constexpr std::string_view k_source_changed = "订阅地址或文件已在更新期间改变，已丢弃旧结果";

// An id for a new subscription, held back from other adds until this object
// goes: two adds of one source running at once get two ids instead of one
// replacing the other. Derived from the source; a taken or reserved id is
// replaced by a fresh one.
class ReservedSubscriptionId {
 public:
  explicit ReservedSubscriptionId(std::string id) : id_(std::move(id)) {}
  ReservedSubscriptionId(ReservedSubscriptionId&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }
  ReservedSubscriptionId& operator=(ReservedSubscriptionId&&) = delete;
  ~ReservedSubscriptionId();
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};
ReservedSubscriptionId new_subscription_id(AppState& state, const SubscriptionSource& source);
// As new_subscription_id, for a pasted text's source (the text, trimmed).
ReservedSubscriptionId new_text_subscription_id(AppState& state, std::string_view content);

enum class StoreMode {
  Add,      // a new id enters enabled when it is the only node subscription; a taken id is replaced in place
  Replace,  // an edit or refresh: the id must still be stored, and keeps its stored `enabled`
};

// Stores the outcome under the store's locks (a custom configuration's file
// is written only once the id is known to be acceptable), persists, then
// writes the stored text, and queues a re-apply of the core configuration
// when the enabled nodes changed. The answer's error is the text for the UI.
// Through `batch` the change is carried by the batch's save, the files are
// put back when that save fails, and the re-apply follows it. `staged_text`,
// when given, is storage::stage_subscription_file's outcome for the text the
// subscription keeps and its id (the outcome then holds no stored text of its
// own): the change only puts the text in place, or fails with the staging's
// error where its own write would have.
ImportAnswer store_imported_subscription(AppState& state, imports::ImportOutcome outcome, StoreMode mode,
                                         storage::EditBatch* batch = nullptr,
                                         std::optional<std::expected<StagedFile, AppError>> staged_text = std::nullopt);

// One refresh per subscription id at a time; later callers share the result.
class RefreshTable {
 public:
  struct Cell {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<ImportAnswer> value;
  };
  // Held by the refresh doing the work. Dropped without publish(), it hands
  // the waiters the cancellation text.
  class Slot {
   public:
    Slot(RefreshTable& table, std::string id, std::shared_ptr<Cell> cell)
        : table_(&table), id_(std::move(id)), cell_(std::move(cell)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    ImportAnswer publish(ImportAnswer result);

   private:
    RefreshTable* table_;
    std::string id_;
    std::shared_ptr<Cell> cell_;
    bool done_ = false;
  };
  // A slot to do the work, or the cell of the refresh already running.
  std::variant<Slot, std::shared_ptr<Cell>> claim(const std::string& id);
  // Waits for the cell's result; answers at once when it is already there.
  static ImportAnswer wait(Cell& cell);

 private:
  void release(const std::string& id, const std::shared_ptr<Cell>& cell);
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Cell>> slots_;
};
RefreshTable& refresh_table();

// Imports the subscription again from its own source and stores it, keeping
// name, user agent, enabled and the update policy as stored then. `via_proxy`
// overrides the stored choice (and is stored).
ImportAnswer refresh_subscription_task(AppState& state, const std::string& id, std::optional<bool> via_proxy);

// The ids of the enabled subscriptions, sorted. The change check compares
// these sets, so a removal that hands the enabled state to another
// subscription is still seen as a change.
std::vector<std::string> enabled_subscription_ids(const StoreData& data);
// Once `store`'s change is saved, when it changed the enabled set and a core
// runs: logs and queues a re-apply of the configuration.
void after_subscription_change(AppState& state, ProxyControl& proxy, const storage::SharedStore& store,
                               bool enabled_changed, std::string_view reason);

// The stored text of a subscription: the fetched body or text file for url
// and file sources (none when blank or missing), the file or else the stored
// text for text and custom sources, none for single nodes or unknown ids.
// The caller holds `store`.
std::optional<std::string> raw_subscription_text(const AppState& state, const StoreData& data, std::string_view id);

}  // namespace brevanto::commands
