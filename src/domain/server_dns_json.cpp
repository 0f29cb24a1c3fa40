#include "domain/server_dns_json.hpp"

#include "json/codec.hpp"

namespace brevanto {
namespace {

using json::optional;
using json::Record;
using json::required;

constexpr std::string_view k_seq_expecting = "struct ServerDns with 2 elements";

const Record<ServerDns>& server_dns_record() {
  static const Record<ServerDns> r("struct ServerDns", {
                                                           required("nameservers", &ServerDns::nameservers),
                                                           optional("host", &ServerDns::host),
                                                       });
  return r;
}

}  // namespace

std::expected<ServerDns, json::ReadError> deserialize_server_dns(const json::Value& value) {
  if (value.is_object()) return json::read_record_entries(server_dns_record(), json::entries_of(value));
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, server_dns_record().expecting()));
  // The array form: nameservers, then host when given. Too short and too long
  // name the same expectation.
  if (value.empty() || value.size() > 2) return std::unexpected(json::invalid_length(value.size(), k_seq_expecting));
  ServerDns out;
  auto nameservers = json::Codec<std::vector<std::string>>::read(value[0]);
  if (!nameservers) return std::unexpected(nameservers.error());
  out.nameservers = std::move(*nameservers);
  if (value.size() == 2) {
    auto host = json::Codec<std::optional<std::string>>::read(value[1]);
    if (!host) return std::unexpected(host.error());
    out.host = std::move(*host);
  }
  return out;
}

json::Value server_dns_to_value(const ServerDns& dns) { return json::record_to_value(server_dns_record(), dns); }

void serialize_server_dns_json(json::TextWriter& w, const ServerDns& dns) {
  json::write_record(server_dns_record(), dns, w);
}

}  // namespace brevanto
