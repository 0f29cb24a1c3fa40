/*
 * Reads the JSON reply to a DNS query into a status and a list of answer records.
 * parse_dns_query_response checks the document's shape and returns failures as text, while the
 * field helpers throw on a wrong type and rely on its catch to become the same kind of error. One
 * malformed answer therefore fails the whole reply.
 */
#include "dns/core_link.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json/parse.hpp"

namespace brevanto::dns {
namespace {

// A missing or null key counts as 0; a fraction such as 1.5 or a number in quotes throws with the
// key's name.
std::int64_t integer_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("invalid type for ") + key);
  return it->get<std::int64_t>();
}

std::string text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for ") + key);
  return it->get<std::string>();
}

}  // namespace

std::expected<DnsQueryResponse, std::string> parse_dns_query_response(std::string_view body) {
  auto doc = json::parse_json(body);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
  try {
    const auto status = doc->find("Status");
    if (status == doc->end()) return std::unexpected(std::string("missing field `Status`"));
    // Status must be present and an integer, so null is refused here although the answer fields
    // accept it.
    if (!status->is_number_integer()) return std::unexpected(std::string("invalid type for Status"));
    DnsQueryResponse out{.status = status->get<std::int64_t>()};
    if (const auto answers = doc->find("Answer"); answers != doc->end() && !answers->is_null()) {
      if (!answers->is_array()) return std::unexpected(std::string("invalid type for Answer"));
      for (const auto& a : *answers) {
        // find on a non-object returns end(), so without this check a stray number would become a
        // record of empty defaults.
        if (!a.is_object()) return std::unexpected(std::string("invalid type for an answer"));
        out.answers.push_back({.name = text_field(a, "name"),
                               .type = integer_field(a, "type"),
                               .ttl = integer_field(a, "TTL"),
                               .data = text_field(a, "data")});
      }
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace brevanto::dns
