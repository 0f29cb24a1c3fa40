/*
 * Turns the controller's raw connections into the records that are shown, and those records into
 * JSON. A raw connection is first tested for being a probe, then flattened into a row with one
 * destination, process and node tag. Live rows and journal records pass through one shared
 * template, which adds the node names, and each builder then sets the times its source has.
 */
#include "controller/entry.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto::controller {
namespace {

constexpr std::string_view k_probe_tag = "probe-in";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// An empty port leaves the host alone, without a trailing colon.
std::string with_port(const std::string& host, const std::string& port) {
  return port.empty() ? host : host + ":" + port;
}

// A tag missing from the map serves as the node name itself, and the subscription name keeps its
// default.
void fill_names(ConnectionRecord& out, const std::string& tag, const NodeTagMap& names) {
  if (const auto it = names.find(tag); it != names.end()) {
    out.node_name = it->second.node_name;
    out.subscription_name = it->second.subscription_name;
  } else {
    out.node_name = tag;
  }
}

}  // namespace

bool is_probe_connection(const RawConnection& raw) {
  std::string_view type = raw.metadata.type;
  // Only the part after the last slash counts, so "http/probe-in" is compared as "probe-in";
  // without a slash the whole type is.
  if (const auto slash = type.rfind('/'); slash != std::string_view::npos) type.remove_prefix(slash + 1);
  if (type == k_probe_tag) return true;
  // The blank closing the prefix keeps an inbound such as "probe-in2" from matching.
  return raw.rule.starts_with("inbound=probe-in ");
}

// Takes `raw` by value and empties it into the row. `m` refers into `raw`, so whatever is derived
// from a field must be worked out before that field is moved.
ConnectionRow connection_row_from_raw(RawConnection raw) {
  auto& m = raw.metadata;
  ConnectionRow row;
  // The host name is preferred to the address, and the placeholder stands only when both are
  // empty.
  if (!m.host.empty())
    row.destination = with_port(m.host, m.destination_port);
  else if (!m.destination_ip.empty())
    row.destination = with_port(m.destination_ip, m.destination_port);
  else
    row.destination = k_placeholder;
  row.source = m.source_ip + ":" + m.source_port;
  if (!m.process.empty()) {
    row.process = std::move(m.process);
  } else if (!m.process_path.empty()) {
    // Both separators are searched whatever the platform: "/usr/bin/curl" gives "curl" and
    // "C:\Apps\a.exe" gives "a.exe".
    const auto cut = m.process_path.find_last_of("/\\");
    row.process = cut == std::string::npos ? m.process_path : m.process_path.substr(cut + 1);
  }
  // These names must stay lower case, since each chain entry is lowered before the comparison.
  static constexpr std::array<std::string_view, 5> k_groups = {"auto", "proxy", "global", "select", "url-test"};
  row.node_tag = k_placeholder;
  // The first entry that isn't a group name wins: "auto", "Tokyo", "proxy" gives "Tokyo", while
  // "auto", "Proxy" gives "Proxy". An empty chain keeps the placeholder.
  for (const auto& c : raw.chains) {
    const auto lower = ascii_lower(c);
    if (std::find(k_groups.begin(), k_groups.end(), lower) == k_groups.end()) {
      row.node_tag = c;
      break;
    }
    row.node_tag = c;  // every entry a group so far: the last one stands
  }
  // The moves come last because the destination and the node tag were copied from these fields
  // above.
  row.id = std::move(raw.id);
  row.network = std::move(m.network);
  row.conn_type = std::move(m.type);
  row.host = std::move(m.host);
  row.destination_ip = std::move(m.destination_ip);
  row.destination_port = std::move(m.destination_port);
  row.chains = std::move(raw.chains);
  row.rule = std::move(raw.rule);
  row.rule_payload = std::move(raw.rule_payload);
  row.start = std::move(raw.start);
  row.upload = raw.upload;
  row.download = raw.download;
  return row;
}

// "Domain" with "example.com" gives "Domain(example.com)"; with one part missing, the other stands
// without brackets.
std::string format_rule_display(std::string_view rule, std::string_view payload) {
  if (!rule.empty() && !payload.empty()) return std::string(rule) + "(" + std::string(payload) + ")";
  if (!rule.empty()) return std::string(rule);
  if (!payload.empty()) return std::string(payload);
  return std::string(k_placeholder);
}

// A blank id is replaced by a key made of the row's fields. The start time separates connections
// with equal endpoints, and the traffic counters are left out because they grow while the key must
// stay the same.
std::string connection_row_key(const ConnectionRow& row) {
  if (!trim_unicode_space(row.id).empty()) return row.id;
  return row.network + "|" + row.destination + "|" + row.source + "|" + row.process + "|" + row.start;
}

namespace {

// The fields a live connection and a journal record share under one name.
template <class Row>
ConnectionRecord shared_entry_fields(const Row& row, std::string id, const NodeTagMap& names) {
  // Works for any type with these field names, so renaming one in either source type breaks the
  // build here. `rule` takes the combined text, while `rule_payload` keeps the bare payload.
  ConnectionRecord out{.id = std::move(id),
                       .destination = row.destination,
                       .host = row.host,
                       .network = row.network,
                       .conn_type = row.conn_type,
                       .node_tag = row.node_tag,
                       .chains = row.chains,
                       .chains_display = join(row.chains, " \u2192 "),
                       .rule = format_rule_display(row.rule, row.rule_payload),
                       .rule_payload = row.rule_payload,
                       .process = row.process,
                       .source = row.source,
                       .upload = row.upload,
                       .download = row.download};
  fill_names(out, row.node_tag, names);
  return out;
}

}  // namespace

// A live row has no journal times, so those fields and `closed` keep their defaults.
ConnectionRecord build_connection_entry(const ConnectionRow& row, const NodeTagMap& names) {
  ConnectionRecord out = shared_entry_fields(row, connection_row_key(row), names);
  out.start = row.start;
  return out;
}

// The stored id is used as it is, without the fallback key of live rows, and `start` is not set.
ConnectionRecord build_request_entry(const RequestRecord& record, const NodeTagMap& names) {
  ConnectionRecord out = shared_entry_fields(record, record.id, names);
  out.first_seen = record.first_seen;
  out.last_seen = record.last_seen;
  out.closed = record.closed;
  out.closed_at = record.closed_at;
  return out;
}

json::Value connection_record_json(const ConnectionRecord& r) {
  // An absent time is written as null, so every key is present in every record.
  auto time = [](const std::optional<std::int64_t>& t) { return t ? json::Value(*t) : json::Value(nullptr); };
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["destination"] = r.destination;
  v["host"] = r.host;
  v["network"] = r.network;
  v["conn_type"] = r.conn_type;
  v["node_tag"] = r.node_tag;
  v["node_name"] = r.node_name;
  v["subscription_name"] = r.subscription_name;
  v["chains"] = r.chains;
  v["chains_display"] = r.chains_display;
  v["rule"] = r.rule;
  v["rule_payload"] = r.rule_payload;
  v["process"] = r.process;
  v["source"] = r.source;
  v["upload"] = r.upload;
  v["download"] = r.download;
  v["start"] = r.start;
  v["first_seen"] = time(r.first_seen);
  v["last_seen"] = time(r.last_seen);
  v["closed"] = r.closed;
  v["closed_at"] = time(r.closed_at);
  return v;
}

}  // namespace brevanto::controller
