/*
 * Keeps the state that the relays, the controller and the metrics page share. Methods that touch
 * selections, connections, counters or log lines take one non-recursive mutex, so none may call
 * another locking method while holding it. Readers get copies or shared pointers and work on them
 * after the lock is released.
 */
#include "hub.hpp"

#include <cstdio>

#include "route.hpp"

namespace stand_in {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes no lock, because chain_from calls it with the mutex held. The pointer leads into the
// configuration's own list.
const Outbound* Hub::find(const std::string& name) const {
  for (const auto& o : config_.outbounds)
    if (o.name == name) return &o;
  return nullptr;
}

std::vector<std::string> Hub::chain_from(const std::string& start) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chain;
  std::string at = start;
  while (const Outbound* o = find(at)) {
    chain.insert(chain.begin(), at);
    // The size limit ends groups that select each other, at 17 entries. With "auto" set to "b" the
    // result is "b", "auto".
    if (!o->is_group() || o->now.empty() || chain.size() > 16) break;
    at = o->now;
  }
  return chain;
}

std::vector<std::string> Hub::chain_for_inbound(const Inbound& in) const {
  return chain_from(in.route.empty() ? config_.default_route : in.route);
}

Hub::Path Hub::path_for(const Inbound& in, const std::string& host) const {
  if (!in.route.empty() || config_.kind != Kind::singbox) return {.chain = chain_for_inbound(in)};
  auto routed = route_by_rules(config_, in.tag, host);
  if (!routed.refusal.empty()) return {.refusal = std::move(routed.refusal)};
  return {.chain = chain_from(routed.outbound), .address = std::move(routed.address)};
}

int Hub::select(const std::string& group, const std::string& member) {
  std::lock_guard lock(mutex_);
  for (auto& o : config_.outbounds) {
    if (o.name != group) continue;
    if (o.type != "Selector") return 400;
    for (const auto& m : o.members)
      if (m == member) {
        o.now = member;
        return 0;
      }
    return 400;
  }
  return 404;
}

std::shared_ptr<Connection> Hub::open(Connection c) {
  std::lock_guard lock(mutex_);
  char id[40];
  // Ids are the counter in hex: the 26th connection ends in 00000000001a.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(next_id_++));
  c.id = id;
  c.start_ms = now_ms();
  auto shared = std::make_shared<Connection>(std::move(c));
  connections_[shared->id] = shared;
  return shared;
}

void Hub::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

void Hub::count(Connection& c, std::uint64_t up, std::uint64_t down) {
  std::lock_guard lock(mutex_);
  c.upload += up;
  c.download += down;
  totals_.up += up;
  totals_.down += down;
  // Only the leaf is credited: 100 bytes through "b", "auto" count for "b", not for "auto".
  if (!c.chains.empty()) {
    outbound_counters_[c.chains.front()].up += up;
    outbound_counters_[c.chains.front()].down += down;
  }
  inbound_counters_[c.inbound].up += up;
  inbound_counters_[c.inbound].down += down;
}

void Hub::count_outbound(const std::string& leaf, std::uint64_t up, std::uint64_t down) {
  std::lock_guard lock(mutex_);
  totals_.up += up;
  totals_.down += down;
  outbound_counters_[leaf].up += up;
  outbound_counters_[leaf].down += down;
}

bool Hub::close_one(const std::string& id) {
  std::function<void()> closer;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    // Copied under the lock and called after it, so a closer that calls back into the hub does not
    // deadlock.
    closer = it->second->close;
  }
  if (closer) closer();
  return true;
}

void Hub::close_all() {
  // Loops over a snapshot, so closers may remove entries meanwhile, and each connection stays
  // alive while its closer runs.
  for (const auto& c : connections())
    if (c->close) c->close();
}

std::vector<std::shared_ptr<Connection>> Hub::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [id, c] : connections_) out.push_back(c);
  return out;
}

Counters Hub::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

std::map<std::string, Counters> Hub::per_outbound() const {
  std::lock_guard lock(mutex_);
  return outbound_counters_;
}

std::map<std::string, Counters> Hub::per_inbound() const {
  std::lock_guard lock(mutex_);
  return inbound_counters_;
}

void Hub::log(const std::string& level, const std::string& text) {
  std::string tag = level == "warning" ? "WARN" : level == "error" ? "ERROR" : level == "debug" ? "DEBUG" : "INFO";
  std::printf("%s[0000] %s\n", tag.c_str(), text.c_str());
  std::fflush(stdout);
  std::lock_guard lock(mutex_);
  logs_.push_back({next_log_++, level, text});
  // Sequence numbers go on rising when old lines drop out, so a listener's position stays valid.
  if (logs_.size() > 500) logs_.pop_front();
}

std::vector<LogLine> Hub::logs_after(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  std::vector<LogLine> out;
  for (const auto& l : logs_)
    if (l.seq > seq) out.push_back(l);
  return out;
}

}  // namespace stand_in
