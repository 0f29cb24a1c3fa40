// Which subscriptions the automatic update refreshes on a pass, and how long a
// failed one waits before the next attempt. Pure functions and a small
// back-off table; the loop that calls them lives with the commands.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/shared_list.hpp"
#include "domain/subscription.hpp"

namespace brevanto::imports {

struct DueSubscription {
  std::string id;
  std::int64_t last_update = 0;  // as it was when selected
  bool operator==(const DueSubscription&) const = default;
};

struct AutoUpdateBackoff {
  std::int64_t retry_at = 0;     // Unix seconds; no attempt before
  std::int64_t last_update = 0;  // the subscription's last_update when it failed
  std::uint32_t failures = 0;    // in a row, saturating
};

// Subscriptions with auto_update on whose last_update lies at least
// max(interval, 1) minutes before `now` (saturating), in store order. A
// last_update in the future is never due.
std::vector<DueSubscription> due_auto_update_subscriptions(const SharedList<Subscription>& subscriptions,
                                                           std::int64_t now);

// Seconds to wait after the n-th failure in a row: 5, 15, 30 minutes, then hourly.
std::int64_t auto_update_retry_delay(std::uint32_t failures);

// The process-wide back-off records, keyed by subscription id. Never held
// together with a store lock.
class AutoUpdateBackoffTable {
 public:
  // Forgets records of ids not in `auto_ids`, then drops from `due` the
  // entries held back: a record with the same last_update and a retry_at
  // later than `now`. A subscription updated since its failure is not held.
  void prune_and_filter(const std::unordered_set<std::string>& auto_ids, std::vector<DueSubscription>& due,
                        std::int64_t now);
  // Counts a failure of the entry and answers the delay chosen (seconds).
  std::int64_t record_failure(const DueSubscription& entry, std::int64_t now);
  void record_success(const std::string& id);
  std::optional<AutoUpdateBackoff> find(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AutoUpdateBackoff> records_;
};

}  // namespace brevanto::imports
