// What each core can run, and the per-core support report of a subscription
// built from it: how many of its entries each core can run and why it cannot
// run the others. The check itself (`unsupported_reason`, core_kind.hpp) is
// the one the configuration builders, the sidecar plan and the node list all
// ask, so that they cannot disagree. Plain records; the JSON text the UI takes
// lists keys in declaration order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/parse_result.hpp"

namespace brevanto {

// A WireGuard interface address as the cores read it: an IP prefix kept as it
// is (trimmed), a bare IP address standing for itself alone (/32 or /128).
// Nothing for any other text: one such address makes sing-box, mihomo and
// Xray refuse the whole document.
std::optional<std::string> wireguard_interface_prefix(std::string_view text);

// A VLESS flow as the cores compare it: trimmed and in lower case; empty for
// none.
std::string normalized_vless_flow(const std::optional<std::string>& flow);

// The "network" a MASQUE node's mode gives in mihomo's document: nothing to
// write for QUIC, mihomo's default (and for no mode), "h2" for HTTP/2; no
// answer at all for a mode mihomo's published schema does not take (such as
// h3-l4proxy), which the support check refuses.
std::optional<std::optional<std::string_view>> mihomo_masque_network(const std::optional<std::string>& network);

// A QUIC congestion controller of a TUIC or MASQUE node as mihomo's document
// names it, trimmed and in lower case: nothing to write for none (mihomo's
// default), no answer at all for a name mihomo's published schema does not
// list, which the support check refuses.
std::optional<std::optional<std::string>> mihomo_congestion_controller(const std::optional<std::string>& name);

// The obfuscation a Hysteria 2 node's entry names, trimmed, or nothing when
// none is written: sing-box is given it only with its password
// (`needs_password`), mihomo whenever it is named. The support check refuses
// any but salamander, the one both cores know.
std::optional<std::string_view> hysteria2_written_obfs(const proto::Hysteria2& hy2, bool needs_password);

// A node a core cannot run.
struct UnsupportedEntry {
  std::string name;
  std::string type_label;  // the type as imported (the node's source), else its protocol's name
  std::string reason;      // the core's own reason text

  bool operator==(const UnsupportedEntry&) const = default;
};

// One value per core, in the report's order.
template <class T>
struct PerCore {
  T singbox{};
  T mihomo{};
  T xray{};

  bool operator==(const PerCore&) const = default;
};

struct SubscriptionCoreSupport {
  SubscriptionFormat format = SubscriptionFormat::ClashYaml;
  std::uint64_t total_entries = 0;                     // recognized + skipped entries
  std::uint64_t recognized = 0;                        // nodes the parse made
  PerCore<std::uint64_t> cores;                        // nodes each core can run
  PerCore<std::vector<UnsupportedEntry>> unsupported;  // in node order
  std::vector<SkippedEntry> skipped;

  bool operator==(const SubscriptionCoreSupport&) const = default;
};

// {"format", "total_entries", "recognized", "cores", "unsupported", "skipped"};
// per-core objects with keys singbox, mihomo, xray.
std::string core_support_to_json(const SubscriptionCoreSupport& report);

}  // namespace brevanto
