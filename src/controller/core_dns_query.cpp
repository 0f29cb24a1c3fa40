/*
 * Asks a controller to resolve one name and returns the parsed answer, needing only an access
 * record and no ClashApiClient. The checks run from the transport to the status, the body and the
 * JSON, and the first failure decides the error text. The idle core wraps the same function for
 * use when no core is running.
 */
#include "controller/core_dns_query.hpp"

#include "base/port_text.hpp"
#include "controller/client.hpp"
#include "controller/http_exchange.hpp"

namespace brevanto::controller {
namespace {

// Far more than any answer list a controller sends for one name.
constexpr std::size_t k_max_dns_body_bytes = std::size_t{1} << 20;

// It keeps no state: it reports no core and offers no controller, so whoever calls dns_query must
// bring the access details.
class IdleDnsDiagCore final : public dns::DnsDiagCore {
 public:
  // DnsDiagCore
  bool is_core_running() override { return false; }
  std::optional<dns::ControllerAccess> controller() override { return std::nullopt; }
  std::expected<dns::DnsQueryResponse, AppError> dns_query(const dns::ControllerAccess& access, std::string_view name,
                                                           std::string_view type,
                                                           std::chrono::milliseconds timeout) override {
    return core_dns_query(access, name, type, timeout);
  }
};

}  // namespace

std::expected<dns::DnsQueryResponse, AppError> core_dns_query(const dns::ControllerAccess& access,
                                                              std::string_view name, std::string_view type,
                                                              std::chrono::milliseconds timeout) {
  HttpRequest request{.url = "http://" + join_host_port(access.host, access.port) +
                             "/dns/query?name=" + percent_encode(name) + "&type=" + percent_encode(type),
                      .timeout = timeout,
                      .body_limit = k_max_dns_body_bytes};
  // With an empty secret the field is left untouched, so no bare "Bearer " is sent.
  if (!access.secret.empty()) request.authorization = "Bearer " + access.secret;
  auto response = http_exchange(request);
  if (!response) return std::unexpected(AppError::core("clash_api: " + response.error()));
  // The status is judged before the body, so a 500 whose body also failed is reported as "dns
  // query status 500".
  if (response->status < 200 || response->status > 299)
    return std::unexpected(AppError::core("dns query status " + std::to_string(response->status)));
  if (response->body_failed) return std::unexpected(AppError::core("dns query body: " + response->body_error));
  auto parsed = dns::parse_dns_query_response(response->body);
  if (!parsed) return std::unexpected(AppError::core("dns query json: " + parsed.error()));
  return std::move(*parsed);
}

std::unique_ptr<dns::DnsDiagCore> make_idle_dns_diag_core() { return std::make_unique<IdleDnsDiagCore>(); }

}  // namespace brevanto::controller
