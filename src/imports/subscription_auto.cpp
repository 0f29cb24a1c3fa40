/*
 * Selects subscriptions whose interval has passed and holds back those that failed recently. Each
 * selected entry carries the `last_update` seen at selection; a failure stores that value in the
 * table, and the next filter compares it with the current one to tell whether the record still
 * applies. The table's methods each take its mutex, so they may be called from several threads.
 */
#include "imports/subscription_auto.hpp"

#include <algorithm>
#include <limits>

namespace brevanto::imports {
namespace {

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// Overflow can only go upward when `b` is negative and downward when it is positive, so the sign
// of `b` picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? k_max : k_min;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? k_max : k_min;
}

}  // namespace

std::vector<DueSubscription> due_auto_update_subscriptions(const SharedList<Subscription>& subscriptions,
                                                           std::int64_t now) {
  std::vector<DueSubscription> due;
  for (const auto& s : subscriptions) {
    if (!s.auto_update) continue;
    // Widened before multiplying, as a large 32-bit minute count times 60 would wrap. An interval
    // of 0 counts as 1 and gives 60 seconds.
    const std::int64_t interval = static_cast<std::int64_t>(std::max<std::uint32_t>(s.auto_update_interval_min, 1)) * 60;
    if (saturating_sub(now, s.last_update) >= interval) due.push_back({s.id, s.last_update});
  }
  return due;
}

std::int64_t auto_update_retry_delay(std::uint32_t failures) {
  switch (failures) {
    case 0:
    case 1: return 300;
    case 2: return 900;
    case 3: return 1800;
    default: return 3600;
  }
}

// An id absent from `auto_ids` loses its failure count as well, so if it returns later its next
// failure waits 300 seconds again.
void AutoUpdateBackoffTable::prune_and_filter(const std::unordered_set<std::string>& auto_ids,
                                              std::vector<DueSubscription>& due, std::int64_t now) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& entry) { return !auto_ids.contains(entry.first); });
  if (records_.empty()) return;
  std::erase_if(due, [&](const DueSubscription& entry) {
    const auto it = records_.find(entry.id);
    return it != records_.end() && it->second.last_update == entry.last_update && it->second.retry_at > now;
  });
}

std::int64_t AutoUpdateBackoffTable::record_failure(const DueSubscription& entry, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto& record = records_[entry.id];
  // Stopping at the maximum keeps the count from wrapping to 0, which would bring back the
  // shortest delay.
  if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  const auto delay = auto_update_retry_delay(record.failures);
  // A negative clock counts as 0. A third failure in a row at 1000 gives a delay of 1800 and a
  // `retry_at` of 2800.
  record.retry_at = saturating_add(std::max<std::int64_t>(now, 0), delay);
  record.last_update = entry.last_update;
  return delay;
}

void AutoUpdateBackoffTable::record_success(const std::string& id) {
  std::lock_guard lock(mutex_);
  records_.erase(id);
}

std::optional<AutoUpdateBackoff> AutoUpdateBackoffTable::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace brevanto::imports
