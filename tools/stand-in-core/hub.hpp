// The stand-in core's shared state: the configuration with the groups'
// selections, the live relayed connections, the byte counters and the recent
// log lines. Everything runs on one io_context thread, but the lock keeps the
// hub safe should that ever change.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.hpp"

namespace stand_in {

struct Connection {
  std::string id;
  std::string inbound, type;  // "HTTP", "HTTPConnect", "Socks5"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;  // as the client named it
  std::string destination_ip;
  std::uint16_t destination_port = 0;
  std::vector<std::string> chains;  // leaf first, as Clash lists them
  std::uint64_t upload = 0, download = 0;
  std::int64_t start_ms = 0;
  std::function<void()> close;  // ends both sides of the relay
};

struct LogLine {
  std::uint64_t seq = 0;
  std::string level;  // "debug", "info", "warning", "error"
  std::string text;
};

struct Counters {
  std::uint64_t up = 0, down = 0;
};

class Hub {
 public:
  explicit Hub(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }
  std::mutex& mutex() { return mutex_; }

  // The outbound path for traffic entering at `start` (a group is followed
  // to its selection), leaf first; empty when `start` names nothing.
  std::vector<std::string> chain_from(const std::string& start) const;
  std::vector<std::string> chain_for_inbound(const Inbound& in) const;
  // The path of a connection to `host` entering at `in`: its inbound's route,
  // else (sing-box) the route rules, else the default. `address`, when not
  // empty, is where the rules sent it in place of the host; an empty chain
  // with `refusal` set is a refused connection.
  struct Path {
    std::vector<std::string> chain;
    std::string address;
    std::string refusal;
  };
  Path path_for(const Inbound& in, const std::string& host) const;
  const Outbound* find(const std::string& name) const;
  // Selects a member of a selector group: 0 done, 404 no such group, 400 not a member or not selectable.
  int select(const std::string& group, const std::string& member);

  std::shared_ptr<Connection> open(Connection c);
  void close(const std::string& id);
  void count(Connection& c, std::uint64_t up, std::uint64_t down);
  bool close_one(const std::string& id);
  void close_all();
  std::vector<std::shared_ptr<Connection>> connections() const;
  Counters totals() const;
  std::map<std::string, Counters> per_outbound() const;
  std::map<std::string, Counters> per_inbound() const;
  void count_outbound(const std::string& leaf, std::uint64_t up, std::uint64_t down);

  // Printed on stdout as a core would, and kept for the /logs stream.
  void log(const std::string& level, const std::string& text);
  std::vector<LogLine> logs_after(std::uint64_t seq) const;

 private:
  mutable std::mutex mutex_;
  Config config_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  Counters totals_;
  std::map<std::string, Counters> outbound_counters_, inbound_counters_;
  std::deque<LogLine> logs_;
  std::uint64_t next_log_ = 1, next_id_ = 1;
};

std::int64_t now_ms();

}  // namespace stand_in
