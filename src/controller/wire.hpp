// The records a core's controller answers with, and their decoders. The
// decoders are strict where a wrong value would mislead (byte counters, the
// delay) and lenient where cores differ (ids, ports and rules may come as
// numbers). A key written twice, also once under each of two spellings, is
// an error rather than a silent choice between the two.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::controller {

struct RawMetadata {
  std::string network;
  std::string type;  // the inbound, as the core names it
  std::string source_ip;
  std::string destination_ip;
  std::string source_port;
  std::string destination_port;
  std::string host;
  std::string process_path;
  std::string process;
};

struct RawConnection {
  std::string id;
  RawMetadata metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

struct RawConnectionsBody {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::optional<std::vector<RawConnection>> connections;
};

struct ProxyBody {
  std::optional<std::string> now;
};

struct DelayBody {
  std::uint32_t delay = 0;
};

struct DnsQueryAnswer {
  std::string name;
  std::int64_t type = 0;
  std::int64_t ttl = 0;
  std::string data;
};

struct DnsQueryResponse {
  std::int64_t status = 0;
  std::optional<std::vector<DnsQueryAnswer>> answer;
};

// One message of the controller's log stream.
struct LogFrame {
  std::string type;
  std::string payload;
};

// Each decoder takes one JSON value (blanks may follow it); the error text
// names the record and the field.
std::expected<RawConnectionsBody, std::string> decode_connections_body(std::string_view text);
std::expected<ProxyBody, std::string> decode_proxy_body(std::string_view text);
std::expected<DelayBody, std::string> decode_delay_body(std::string_view text);
std::expected<DnsQueryResponse, std::string> decode_dns_query_response(std::string_view text);
std::expected<LogFrame, std::string> decode_log_frame(std::string_view text);

}  // namespace brevanto::controller
