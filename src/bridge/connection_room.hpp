// The bridge's cap on open connections, and at the cap the choice of which
// connection makes room for a newcomer: one that loses no work by closing,
// a stranger before a secret holder, and never a request still on its way.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brevanto::bridge {

using SteadyTime = std::chrono::steady_clock::time_point;

// A body still arriving after this long may be closed to make room for new
// connections: on loopback even 32 MiB take a fraction of it.
inline constexpr auto k_slow_body_after = std::chrono::seconds(1);

// Only a connection that has waited this long for its request may be closed
// to make room: one accepted only just now may have its request on the way
// (between the caller's connect and its write).
inline constexpr auto k_arrival_grace = std::chrono::milliseconds(50);

// At the connection cap a newcomer waits this long at most for room, looked
// for again every `k_room_retry`: what holds the connections a moment (a
// flood accepted faster than its requests are read, connections only just
// idle) gives way within it; what is busy for longer turns the newcomer away.
inline constexpr auto k_room_wait = std::chrono::milliseconds(500);
inline constexpr auto k_room_retry = std::chrono::milliseconds(10);

// A connection as the cap sees it: the bridge's HTTP and WebSocket sessions
// are ones. What they report is read from other connections' threads.
class RoomedConnection {
 public:
  virtual ~RoomedConnection() = default;
  // Ends the connection (the bridge is stopping, or needs room): at once for
  // what others see of it, on its own thread for the socket. Safe from any
  // thread.
  virtual void shut_down() = 0;
  // Not yet shut down.
  virtual bool open() const = 0;
  // Has shown the secret.
  virtual bool authenticated() const = 0;

  // Waits for a request (or a WebSocket for its secret) that has not begun
  // to arrive, and has waited since `before` or earlier: closing it loses no
  // work. A request already sent but not yet read by the connection's thread
  // (the page's own new connection, accepted on another thread) is work: its
  // bytes wait in the socket.
  bool idle_since(SteadyTime before) const;
  // Has been reading a request body for longer than the page ever takes.
  bool slow_body(SteadyTime now) const;

 protected:
  // The connection's descriptor, for looking at its input from other
  // threads. Only ever asked how many bytes wait: should the connection
  // close meanwhile and the number be reused, the answer is at worst a
  // wrong choice of which connection to close, never a change to another.
  void watch(int descriptor) { descriptor_ = descriptor; }
  void begin_waiting(SteadyTime now = std::chrono::steady_clock::now()) {
    waiting_since_ = now.time_since_epoch().count();
  }
  // Waits for nothing it would answer (it reads only to drop what is left of
  // a refused body): it may be closed at once.
  void begin_idling() { waiting_since_ = k_draining; }
  void end_waiting() { waiting_since_ = k_not_waiting; }
  void begin_body(SteadyTime now = std::chrono::steady_clock::now()) { body_started_ = now.time_since_epoch().count(); }
  void end_body() { body_started_ = k_no_body; }

 private:
  using Count = std::chrono::steady_clock::rep;
  static constexpr Count k_not_waiting = std::numeric_limits<Count>::max();
  static constexpr Count k_draining = std::numeric_limits<Count>::min();
  static constexpr Count k_no_body = std::numeric_limits<Count>::min();

  bool has_unread_input() const;

  std::atomic<Count> waiting_since_ = k_not_waiting;
  std::atomic<Count> body_started_ = k_no_body;
  std::atomic<int> descriptor_ = -1;
};

// What a newcomer at the cap is told.
enum class Admission {
  Admit,   // serve it: there is room, or a connection made room
  Wait,    // look again after `k_room_retry`
  Refuse,  // every connection has been busy for `k_room_wait`
};

// The connections, oldest first, and the cap on how many may be open.
class ConnectionRoom {
 public:
  // Set before the bridge serves; 1 at least.
  void set_cap(std::size_t cap) { cap_ = cap == 0 ? 1 : cap; }
  std::size_t cap() const { return cap_; }

  void track(const std::shared_ptr<RoomedConnection>& connection);
  // Closed connections stay listed until they are gone (one still closing
  // its WebSocket must be cut off if the bridge stops meanwhile); this counts
  // only the open ones.
  std::size_t open_count();

  // For a newcomer that arrived at `arrived`: room below the cap, or room
  // made (see make_room); else a wait until `k_room_wait` has passed.
  Admission admit(SteadyTime arrived, SteadyTime now = std::chrono::steady_clock::now());

  // Closes the oldest connection idle for longer than `k_arrival_grace` that
  // has not shown the secret, else the oldest such idle one, else the oldest
  // slow body. False when there is none: one accepted only just now may be
  // the page's, its request on the way.
  bool make_room(SteadyTime now = std::chrono::steady_clock::now());
  // Closes the oldest slow body; false when there is none.
  bool close_a_slow_body(SteadyTime now = std::chrono::steady_clock::now());
  // Shuts every listed connection down (the bridge is stopping).
  void shut_down_all();

 private:
  bool close_a_slow_body_locked(SteadyTime now);

  std::size_t cap_ = 1;
  std::mutex mutex_;  // guards `connections_`
  std::vector<std::weak_ptr<RoomedConnection>> connections_;
};

// The cap for `asked` connections when the process may open `descriptors`
// (none: no limit): each connection holds a descriptor, and at least half of
// them stay for the store, the log, the cores and the window. 1 at least.
std::size_t connection_cap(std::size_t asked, std::optional<std::uint64_t> descriptors);

// How many of `cap` connections may read a body at once: all but an eighth,
// which stay for the page's calls. 1 at least.
std::size_t body_reader_cap(std::size_t cap);

}  // namespace brevanto::bridge
