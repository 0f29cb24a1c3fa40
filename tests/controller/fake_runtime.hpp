// A runtime for the journal and the listener: what they would read of the
// application state, set by the test, and what they hand over, recorded.
#pragma once
#include <mutex>
#include <vector>

#include "controller/runtime_link.hpp"

namespace brevanto::testing {

// Settings that fit in an atomic are public members a test flips directly, and the rest sits
// behind one mutex. Both are needed because a started journal or listener reads this object from
// its own thread while the test changes it and reads the recordings back.
class FakeControllerRuntime : public controller::ControllerRuntime {
 public:
  std::atomic<bool> ready{true}, transition{false}, visible{false}, running{true};
  std::atomic<std::uint64_t> count{0};

  void set_client(std::optional<controller::ClashApiClient> c) {
    std::lock_guard lock(mutex_);
    client_ = std::move(c);
  }
  void set_endpoint(std::optional<controller::XrayMetricsEndpoint> e) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(e);
  }
  void set_kind(std::optional<CoreKind> k) {
    std::lock_guard lock(mutex_);
    kind_ = k;
  }
  // The query time stays empty until this is called and then ages on the real steady clock, so a
  // test that wants a recent look has to stamp shortly before it.
  void stamp_query() {
    std::lock_guard lock(mutex_);
    query_ = std::chrono::steady_clock::now();
  }
  // Hands back a copy made under the lock, so the caller can index and iterate while further
  // snapshots arrive.
  std::vector<controller::ConnectionsSnapshot> snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> xray_totals() const {
    std::lock_guard lock(mutex_);
    return xray_;
  }

  bool state_ready() override { return ready; }
  bool core_transition() override { return transition; }
  bool ui_visible() override { return visible; }
  std::optional<std::chrono::steady_clock::time_point> last_conn_query() override {
    std::lock_guard lock(mutex_);
    return query_;
  }
  std::uint64_t connection_count() override { return count; }
  std::optional<controller::ClashApiClient> try_clash_api_client() override {
    std::lock_guard lock(mutex_);
    return client_;
  }
  std::optional<controller::XrayMetricsEndpoint> try_xray_metrics_endpoint() override {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }
  bool is_core_running() override { return running; }
  // Accepts a snapshot if its sender is still the client set now. After set_client(std::nullopt),
  // or a swap to a different client, a late one gets false and is not recorded, which lets a test
  // check that the count stands still.
  bool ingest_connections_snapshot(const controller::ClashApiClient& from,
                                   controller::ConnectionsSnapshot snapshot) override {
    std::lock_guard lock(mutex_);
    if (!client_ || !client_->same_client(from)) return false;
    snapshots_.push_back(std::move(snapshot));
    return true;
  }
  // Unlike snapshots, totals are recorded whatever endpoint they come from.
  bool ingest_xray_traffic(const controller::XrayMetricsEndpoint&, std::uint64_t up, std::uint64_t down) override {
    std::lock_guard lock(mutex_);
    xray_.emplace_back(up, down);
    return true;
  }
  // Both values are copied under one lock, but their setters are separate, so a test that changes
  // both can be seen halfway.
  MainController main_controller() override {
    std::lock_guard lock(mutex_);
    return {client_, kind_};
  }
  std::optional<std::string> current_node_tag() override { return std::nullopt; }
  void record_node_log_error(const std::string&, const std::string&) override {}

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::optional<controller::ClashApiClient> client_;
  std::optional<controller::XrayMetricsEndpoint> endpoint_;
  std::optional<CoreKind> kind_;
  std::optional<std::chrono::steady_clock::time_point> query_;
  std::vector<controller::ConnectionsSnapshot> snapshots_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> xray_;
};

}  // namespace brevanto::testing
