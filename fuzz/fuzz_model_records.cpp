// Stored records and command arguments come from files and the UI: every
// reader must refuse bad input with an error, never crash, and whatever it
// accepts must survive both writers and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/chain_json.hpp"
#include "domain/dns_json.hpp"
#include "domain/node_draft_json.hpp"
#include "domain/rule_json.hpp"
#include "domain/settings_json.hpp"
#include "domain/settings_types_json.hpp"
#include "domain/subscription_json.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

namespace {

using brevanto::json::Value;

// T appears in no parameter, so each call names it, while the three callables are deduced. A value
// the reader refuses ends the check quietly; once it is accepted, a refusal of either writer's
// output aborts.
template <class T, class Read, class ToValue, class ToText>
void check(const Value& v, Read read, ToValue to_value, ToText to_text) {
  auto r = read(v);
  if (!r) return;
  T first = *r;
  // The comparisons below are against this copy, so a field the writers leave out is first set to
  // one fixed value; an input holding another value would otherwise abort. The test is if
  // constexpr because the other record types need not have such a member.
  if constexpr (std::is_same_v<T, brevanto::DnsSettings>) first.mode = brevanto::DnsMode::Local;  // never written
  if constexpr (std::is_same_v<T, brevanto::AppSettings>) first.smart_switch = false;      // never written
  auto from_value = read(to_value(first));
  auto text = brevanto::json::parse_json(to_text(first));
  // Both results are tested before the next lines dereference them.
  if (!from_value || !text) std::abort();
  auto from_text = read(*text);
  // Each path is compared with the record itself, not with the other's output, so the two writers
  // may differ in form but not in meaning.
  if (!from_text || !(*from_value == first) || !(*from_text == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  auto v = json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  // Each reader is offered the same parsed value, with no byte of the input choosing between them,
  // so one input may be checked as several record types.
  check<AppSettings>(*v, deserialize_app_settings, serialize_settings_value, serialize_settings_json);
  check<DnsSettings>(*v, dns_settings_from_value, dns_settings_to_value, dns_settings_to_json);
  check<RuleSet>(*v, rule_set_from_value, rule_set_to_value, rule_set_to_json);
  check<Rule>(*v, rule_from_value, rule_to_value, rule_to_json);
  check<NodePool>(*v, node_pool_from_value, node_pool_to_value, node_pool_to_json);
  check<ProxyChain>(*v, proxy_chain_from_value, proxy_chain_to_value, proxy_chain_to_json);
  check<std::vector<HostsEntry>>(*v, hosts_entries_from_value, hosts_entries_to_value, hosts_entries_to_json);
  check<ManualNodeDraft>(*v, manual_node_draft_from_value, node_draft_to_value, node_draft_to_json);
  check<Subscription>(*v, deserialize_subscription_map, serialize_subscription_value, subscription_to_json);
  check<SubscriptionTraffic>(*v, deserialize_subscription_traffic_map, serialize_subscription_traffic_value,
                             [](const SubscriptionTraffic& t) {
                               // This serializer writes into a TextWriter it is handed, so the
                               // lambda gives it the text-returning shape that check calls.
                               json::TextWriter w;
                               serialize_subscription_traffic(w, t);
                               return w.take();
                             });
  // A stored source read and written again keeps its kind.
  if (auto wire = deserialize_source_wire_map(*v)) {
    // A wire record that names no valid source is a plain refusal; from here on, each step back
    // must succeed. Sources are compared, not wire records.
    if (auto source = subscription_source_from_wire(*wire)) {
      auto again = deserialize_source_wire_map(serialize_source_wire(*source));
      if (!again) std::abort();
      auto source_again = subscription_source_from_wire(*again);
      if (!source_again || !(*source_again == *source)) std::abort();
    }
  }
  // The two lists are checked through their value writers alone, and each is tried whether or not
  // the other was accepted.
  auto inbounds = extra_inbound_list_from_value(*v);
  if (inbounds && *extra_inbound_list_from_value(extra_inbound_list_to_value(*inbounds)) != *inbounds) std::abort();
  auto cores = protocol_core_item_list_from_value(*v);
  if (cores && *protocol_core_item_list_from_value(protocol_core_item_list_to_value(*cores)) != *cores) std::abort();
  return 0;
}
