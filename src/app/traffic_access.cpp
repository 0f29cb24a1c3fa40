/*
 * Gives callers a reader over the runtime's traffic data for the length of one callback. An access
 * call tries the locks it needs and returns false, without running the callback, when one is not
 * to be had. For reading, it builds a new reader under both locks, which indexes node names from
 * the store once and then turns journal entries and connection rows into controller records on
 * request. The reader refers to the locked traffic view, so it must not be kept after the callback
 * returns.
 */
#include "app/traffic_access.hpp"

#include "app/state.hpp"
#include "runtime/traffic_view.hpp"

namespace brevanto {
namespace {

// Designated initializers have to follow the order in which RequestRecord declares its members, so
// a new field goes in at its declared place.
controller::RequestRecord record_of(const runtime::JournalEntry& e) {
  return {.closed_at = e.closed_at,
          .id = e.key,
          .destination = e.destination,
          .host = e.host,
          .network = e.network,
          .conn_type = e.conn_type,
          .node_tag = e.node_tag,
          .chains = e.chains,
          .rule = e.rule,
          .rule_payload = e.rule_payload,
          .process = e.process,
          .source = e.source,
          .seq = e.sequence,
          .upload = e.upload,
          .download = e.download,
          .first_seen = e.first_seen,
          .last_seen = e.last_seen,
          .closed = e.closed};
}

class RuntimeReader : public controller::TrafficViewReader {
 public:
  // The store is read only here, for the names; the view is kept by reference and must outlive the
  // reader.
  RuntimeReader(const runtime::TrafficView& view, const StoreData& store) : view_(view) {
    for (auto& [tag, n] : runtime::build_node_name_index(store))
      names_.emplace(tag, controller::NodeNames{std::move(n.node_name), std::move(n.subscription_name)});
  }

  controller::RequestHistoryPage filter_request_journal(std::string_view query, std::optional<std::uint64_t> limit,
                                                        std::optional<std::uint64_t> after_seq,
                                                        bool failures_only) override {
    const auto page = runtime::filter_request_journal(view_, query, limit, after_seq, failures_only);
    controller::RequestHistoryPage out{.cursor = page.cursor};
    out.entries.reserve(page.entries.size());
    for (const auto* e : page.entries) out.entries.push_back(controller::build_request_entry(record_of(*e), names_));
    return out;
  }

  controller::ConnectionChanges diff_connection_rows(std::optional<std::uint64_t> since,
                                                     std::optional<std::uint64_t> last_order) override {
    auto diff = runtime::diff_connections(view_, since, last_order);
    // Moves out only the two id lists; diff.changed stays whole for the loop below.
    controller::ConnectionChanges out{.removed_ids = std::move(diff.removed_ids),
                                      .order_ids = std::move(diff.order_ids),
                                      .order_revision = diff.order_revision,
                                      .revision = diff.revision,
                                      .unchanged = diff.unchanged,
                                      .full = diff.full};
    out.rows.reserve(diff.changed.size());
    for (const auto* s : diff.changed) out.rows.push_back(controller::build_connection_entry(*s, names_));
    return out;
  }

  std::vector<controller::ConnectionRecord> connection_rows() override {
    std::vector<controller::ConnectionRecord> out;
    out.reserve(view_.snapshot.size());
    for (const auto& s : view_.snapshot) out.push_back(controller::build_connection_entry(s, names_));
    return out;
  }

 private:
  const runtime::TrafficView& view_;
  controller::NodeTagMap names_;
};

class RuntimeTrafficAccess : public controller::TrafficViewAccess {
 public:
  explicit RuntimeTrafficAccess(AppState& state) : state_(state) {}

  bool try_fresh(const std::function<void(controller::TrafficViewReader&)>& fresh) override {
    auto rt = state_.runtime.try_lock();
    if (!rt) return false;
    // Taken after the runtime lock, which `rt` releases on return if this try fails.
    auto store = state_.store.try_read();
    if (!store) return false;
    // A core that ended since the last look is seen as ended before its rows are served.
    (*rt)->processes->poll_core_exit((*rt)->core);
    RuntimeReader reader((*rt)->traffic, **store);
    fresh(reader);
    return true;
  }

  // Takes no store lock, as clearing needs no node names. `then` runs with the runtime lock still
  // held, so no other holder of it comes between the clearing and `then`.
  bool try_clear_request_journal(const std::function<void()>& then) override {
    auto rt = state_.runtime.try_lock();
    if (!rt) return false;
    runtime::clear_request_journal((*rt)->traffic);
    then();
    return true;
  }

 private:
  AppState& state_;
};

}  // namespace

// The returned object keeps a reference to `state`, which must outlive it.
std::unique_ptr<controller::TrafficViewAccess> make_runtime_traffic_access(AppState& state) {
  return std::make_unique<RuntimeTrafficAccess>(state);
}

}  // namespace brevanto
