// A connection as the traffic pages receive it, built from a live connection
// row or from a finished request of the journal, with the node's display
// name added from the store.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "controller/wire.hpp"
#include "domain/connection_row.hpp"
#include "json/value.hpp"

namespace brevanto::controller {

// Stands for an empty destination, node tag or rule.
inline constexpr std::string_view k_placeholder = "\u2014";

// One live connection of the core (shared with the runtime's traffic view).
using ConnectionRow = brevanto::ConnectionRow;

// One connection the journal remembers, open or finished.
struct RequestRecord {
  std::optional<std::int64_t> closed_at;  // Unix ms
  std::string id, destination, host, network, conn_type, node_tag;
  std::vector<std::string> chains;
  std::string rule, rule_payload, process, source;
  std::uint64_t seq = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::int64_t first_seen = 0;  // Unix ms
  std::int64_t last_seen = 0;
  bool closed = false;
};

struct NodeNames {
  std::string node_name;
  std::string subscription_name;
};
using NodeTagMap = std::unordered_map<std::string, NodeNames>;

struct ConnectionRecord {
  std::string id, destination, host, network, conn_type, node_tag, node_name, subscription_name;
  std::vector<std::string> chains;
  std::string chains_display, rule, rule_payload, process, source;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;
  std::optional<std::int64_t> first_seen, last_seen;
  bool closed = false;
  std::optional<std::int64_t> closed_at;

  bool operator==(const ConnectionRecord&) const = default;
};

// True for the latency tester's own probe connections, which no list shows.
bool is_probe_connection(const RawConnection& raw);

ConnectionRow connection_row_from_raw(RawConnection raw);

// "rule(payload)", either one alone, or "—".
std::string format_rule_display(std::string_view rule, std::string_view payload);

// The row's id, or network|destination|source|process|start when it is blank.
std::string connection_row_key(const ConnectionRow& row);

ConnectionRecord build_connection_entry(const ConnectionRow& row, const NodeTagMap& names);
ConnectionRecord build_request_entry(const RequestRecord& record, const NodeTagMap& names);

// The 21 keys in their fixed order.
json::Value connection_record_json(const ConnectionRecord& record);

}  // namespace brevanto::controller
