// What the DNS diagnosis needs of the running core: whether one runs, how to
// reach its controller, and one DNS query through that controller. The
// program implements DnsDiagCore over the controller's client
// (controller/core_dns_query.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"

namespace brevanto::dns {

// The running core's controller API.
struct ControllerAccess {
  std::string host;  // an IP address or name, IPv6 without brackets
  std::uint16_t port = 0;
  std::string secret;  // empty: the controller asks for none
};

// One answer record as the controller gives it.
struct DnsQueryAnswer {
  std::string name;
  std::int64_t type = 0;  // the record type
  std::int64_t ttl = 0;   // seconds
  std::string data;

  bool operator==(const DnsQueryAnswer&) const = default;
};

struct DnsQueryResponse {
  std::int64_t status = 0;  // the DNS response code
  std::vector<DnsQueryAnswer> answers;
};

// How long one live query may take.
inline constexpr std::chrono::milliseconds k_dns_query_timeout{6000};

class DnsDiagCore {
 public:
  virtual ~DnsDiagCore() = default;
  virtual bool is_core_running() = 0;
  // A copy of the running core's controller access; none without a controller.
  virtual std::optional<ControllerAccess> controller() = 0;
  // Asks the controller at `access` for `name`'s records of `type` ("A").
  // Called from several threads at once, one query each.
  virtual std::expected<DnsQueryResponse, AppError> dns_query(const ControllerAccess& access, std::string_view name,
                                                              std::string_view type,
                                                              std::chrono::milliseconds timeout) = 0;
};

// Reads the controller's answer body: {"Status": n, "Answer": [{name, type, TTL, data}]}.
std::expected<DnsQueryResponse, std::string> parse_dns_query_response(std::string_view body);

}  // namespace brevanto::dns
