/*
 * Decides which open connection gives way when the bridge is full. Sessions publish their state
 * through atomics, and the room reads it under its own mutex from the accepting thread or from a
 * connection's. The room holds only weak pointers, so listing a connection does not keep it alive.
 */
#include "bridge/connection_room.hpp"

#include <sys/ioctl.h>

#include <algorithm>

namespace brevanto::bridge {

bool RoomedConnection::idle_since(SteadyTime before) const {
  const auto since = waiting_since_.load();
  // Tested before the unread-input check: a draining connection may still have body bytes waiting,
  // and those are no work.
  if (since == k_draining) return true;
  return since != k_not_waiting && since <= before.time_since_epoch().count() && !has_unread_input();
}

bool RoomedConnection::slow_body(SteadyTime now) const {
  const auto started = body_started_.load();
  return started != k_no_body && now - SteadyTime(std::chrono::steady_clock::duration(started)) > k_slow_body_after;
}

bool RoomedConnection::has_unread_input() const {
  int bytes = 0;
  // A failed query, as on a closed descriptor, counts as no input waiting.
  return ::ioctl(descriptor_.load(), FIONREAD, &bytes) == 0 && bytes > 0;
}

void ConnectionRoom::track(const std::shared_ptr<RoomedConnection>& connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [](const auto& w) { return w.expired(); });
  connections_.push_back(connection);
}

std::size_t ConnectionRoom::open_count() {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [](const auto& w) { return w.expired(); });
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& w) {
    auto c = w.lock();
    return c && c->open();
  }));
}

Admission ConnectionRoom::admit(SteadyTime arrived, SteadyTime now) {
  // The count releases the mutex before make_room takes it; the mutex is not recursive.
  if (open_count() < cap_ || make_room(now)) return Admission::Admit;
  return now - arrived < k_room_wait ? Admission::Wait : Admission::Refuse;
}

bool ConnectionRoom::make_room(SteadyTime now) {
  std::lock_guard lock(mutex_);
  const auto since = now - k_arrival_grace;
  // Two passes over the list, oldest first: the first skips connections that showed the secret,
  // the second takes those too.
  for (const bool authed_too : {false, true}) {
    for (auto& weak : connections_) {
      auto c = weak.lock();
      if (c && c->open() && c->idle_since(since) && (authed_too || !c->authenticated())) {
        // Called with the mutex held, so shut_down must not call back into the room. The bridge's
        // sessions only mark themselves closed and post the rest.
        c->shut_down();
        return true;
      }
    }
  }
  return close_a_slow_body_locked(now);
}

bool ConnectionRoom::close_a_slow_body(SteadyTime now) {
  std::lock_guard lock(mutex_);
  return close_a_slow_body_locked(now);
}

// The caller holds `mutex_`.
bool ConnectionRoom::close_a_slow_body_locked(SteadyTime now) {
  for (auto& weak : connections_) {
    auto c = weak.lock();
    if (c && c->open() && c->slow_body(now)) {
      c->shut_down();
      return true;
    }
  }
  return false;
}

void ConnectionRoom::shut_down_all() {
  std::lock_guard lock(mutex_);
  for (auto& weak : connections_) {
    if (auto c = weak.lock()) c->shut_down();
  }
}

std::size_t connection_cap(std::size_t asked, std::optional<std::uint64_t> descriptors) {
  const auto cap = std::max<std::size_t>(1, asked);
  if (!descriptors) return cap;
  // 512 asked with 256 descriptors gives 128; 0 or 1 descriptors still give 1.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*descriptors / 2, 1, cap));
}

// 64 gives 56. Below 8 the division yields 0, so no place is held back.
std::size_t body_reader_cap(std::size_t cap) { return std::max<std::size_t>(1, cap - cap / 8); }

}  // namespace brevanto::bridge
