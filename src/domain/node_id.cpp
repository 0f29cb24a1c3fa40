/*
 * Builds identity texts from nodes, hashes them into ids and replaces ids whose prefixes repeat
 * within a list. The id functions and the import key share the same credential text, and they turn
 * to the raw text when the protocol is unknown. The uniqueness functions all run one template,
 * which looks for a repeat by sorting and only then walks the list in order. Ids must be assigned
 * before that pass, since it compares what `id` holds. Any change to the layout of a hashed text
 * changes the ids that nodes get.
 */
#include "domain/node_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/digest.hpp"

namespace brevanto {
namespace {

// The 16 counts bytes, while k_node_id_prefix_length counts hex characters, so a tag carries half
// of the id, 64 bits of the hash.
std::string digest_id(std::string_view text) { return sha256_hex_prefix(text, 16); }

// The view points into `text` and is good only while that optional lives. Absent and empty texts
// come out alike and so lead to the same id.
std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// An unknown node is identified by what it was imported from.
std::string_view raw_text(const ProxyNode& node) { return node.raw ? std::string_view(*node.raw) : node.name; }

// Joins the lambdas into one visitor; a config type added to the variant without a lambda of its
// own fails to compile in node_credential_text.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string id_prefix(const std::string& id) { return id.substr(0, k_node_id_prefix_length); }

// An id's prefix as plain numbers, with its length: sorting ten thousand of
// these takes a fraction of sorting their texts, each a look-up elsewhere.
struct PrefixKey {
  // Must start as zeros: a short id fills only part of the two words, yet comparison reads both.
  std::array<std::uint64_t, 2> bytes{};
  std::size_t length = 0;

  explicit PrefixKey(std::string_view id) : length(std::min(id.size(), k_node_id_prefix_length)) {
    std::memcpy(bytes.data(), id.data(), length);
  }
  // Compares the words as numbers, which need not be alphabetical order; the search only needs
  // equal keys to end up side by side.
  auto operator<=>(const PrefixKey&) const = default;
};
// Keeps the memcpy above within `bytes` if the prefix length is ever raised.
static_assert(k_node_id_prefix_length <= sizeof(PrefixKey::bytes));

template <class List, class NodeOf>
bool has_repeated_prefix(const List& items, NodeOf node_of) {
  std::vector<PrefixKey> prefixes;
  prefixes.reserve(items.size());
  for (const auto& item : items)
    if (const ProxyNode* node = node_of(item)) prefixes.emplace_back(node->id);
  std::sort(prefixes.begin(), prefixes.end());
  return std::adjacent_find(prefixes.begin(), prefixes.end()) != prefixes.end();
}

// One rule for every form of the pass; `node_of` gives the node of an element
// read only, or nullptr for an element the pass leaves alone, and
// `node_to_change` the node of an element the pass rewrites: a list that
// shares its elements copies only those.
template <class List, class NodeOf, class NodeToChange>
std::size_t dedupe(List& items, NodeOf node_of, NodeToChange node_to_change) {
  // Repeats are rare: a sort of views finds there are none without a set
  // entry (an allocation) per node, which a store of thousands would pay at
  // every start.
  if (!has_repeated_prefix(std::as_const(items), node_of)) return 0;
  std::unordered_set<std::string> taken;
  taken.reserve(items.size());
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ProxyNode* node = node_of(std::as_const(items)[i]);
    if (node == nullptr) continue;
    std::string id = node->id;
    std::uint32_t attempt = 1;
    // Take three nodes with the same id, server, port and protocol. The first keeps its id. The
    // second is hashed with attempt 2 and gets a free prefix. The third gets that same hash at
    // attempt 2, finds it taken, and is hashed again from the new id with attempt 3, so the pass
    // returns 3. The outcome depends only on the content and order of the list.
    while (!taken.insert(id_prefix(id)).second) {
      ++attempt;
      id = node_identity_digest(node->server, node->port, node->protocol, fmt::format("dup:{}:{}", id, attempt));
      ++replaced;
    }
    if (id != node->id) node_to_change(items[i]).id = std::move(id);
  }
  return replaced;
}

const ProxyNode* stored_node_of(const StoredNode& stored) { return &stored.node; }
ProxyNode& stored_node_to_change(StoredNode& stored) { return stored.node; }

auto stored_node_of_subscription(std::string_view subscription_id) {
  // Nodes of other subscriptions give nullptr, so their prefixes are neither recorded nor avoided,
  // and a repeat across subscriptions stays. The lambda holds a view, so the subscription id's
  // text must outlive it.
  return [subscription_id](const StoredNode& stored) -> const ProxyNode* {
    return stored.subscription_id == subscription_id ? &stored.node : nullptr;
  };
}

}  // namespace

std::string node_identity_digest(std::string_view server, std::uint16_t port, Protocol protocol,
                                 std::string_view extra) {
  // "server|port|protocol|extra", joined by hand: this runs once a node in
  // every import, where a format call costs more than the joining.
  const auto name = protocol_name(protocol);
  std::string text;
  // The 8 covers three separators and the five digits of the largest port, 65535.
  text.reserve(server.size() + name.size() + extra.size() + 8);
  text.append(server).push_back('|');
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text.append(digits, end).push_back('|');
  text.append(name).push_back('|');
  text.append(extra);
  return digest_id(text);
}

std::string node_credential_text(const ProtocolConfig& config) {
  using namespace proto;
  // Only credentials go in, so a new name or TLS setting leaves the id as it was. A Socks5 config
  // with no username and the password "p" gives "|p". Unknown gives nothing because its callers
  // use the raw text instead.
  return std::visit(
      Overloaded{
          [](const Unknown&) { return std::string(); },
          [](const Shadowsocks& c) { return fmt::format("{}|{}", c.method, c.password); },
          [](const Vmess& c) { return c.uuid; },
          [](const Vless& c) { return c.uuid; },
          [](const Trojan& c) { return c.password; },
          [](const Hysteria2& c) { return c.password; },
          [](const Tuic& c) { return fmt::format("{}|{}", c.uuid, c.password); },
          [](const Socks5& c) { return fmt::format("{}|{}", text_or_empty(c.username), text_or_empty(c.password)); },
          [](const proto::Http& c) {
            return fmt::format("{}|{}", text_or_empty(c.username), text_or_empty(c.password));
          },
          [](const Hysteria& c) { return c.auth; },
          [](const ShadowTls& c) { return std::string(text_or_empty(c.password)); },
          [](const Ssh& c) {
            return fmt::format("{}|{}|{}", c.user, text_or_empty(c.password), text_or_empty(c.private_key));
          },
          [](const Naive& c) { return fmt::format("{}|{}", c.username, c.password); },
          [](const Tor& c) { return c.executable_path; },
          [](const WireGuard& c) { return fmt::format("{}|{}", c.private_key, c.peer_public_key); },
          [](const AnyTls& c) { return c.password; },
          [](const Snell& c) { return fmt::format("{}|{}", c.version, c.psk); },
          [](const Masque& c) { return fmt::format("{}|{}", c.private_key, c.public_key); },
      },
      config);
}

ProxyNode assign_node_id(ProxyNode node) {
  assign_node_id_in_place(node);
  return node;
}

// Overwrites whatever id is there, so calling it after the uniqueness pass would bring the
// repeated ids back.
void assign_node_id_in_place(ProxyNode& node) {
  if (node.protocol == Protocol::Unknown) {
    node.id = digest_id(fmt::format("raw|{}", raw_text(node)));
  } else {
    node.id = node_identity_digest(node.server, node.port, node.protocol, node_credential_text(node.config));
  }
}

std::string prefixed_node_id(const ProxyNode& node, std::string_view scope) {
  if (node.protocol == Protocol::Unknown) return digest_id(fmt::format("{}|raw|{}", scope, raw_text(node)));
  return digest_id(fmt::format("{}|{}|{}|{}|{}", scope, node.server, node.port, protocol_name(node.protocol),
                               node_credential_text(node.config)));
}

// Left unhashed and with the protocol first, unlike the text behind an id, so it can be compared
// only with other keys of this kind.
std::string node_dedup_key(const ProxyNode& node) {
  if (node.protocol == Protocol::Unknown) return fmt::format("unknown|{}", raw_text(node));
  return fmt::format("{}|{}|{}|{}", protocol_name(node.protocol), node.server, node.port,
                     node_credential_text(node.config));
}

std::string node_outbound_tag(std::string_view id) {
  // Cuts at the same length as id_prefix, which is what makes distinct prefixes give distinct
  // tags; a shorter id is used whole.
  return fmt::format("node-{}", id.substr(0, k_node_id_prefix_length));
}

bool node_id_prefixes_repeat(std::span<const ProxyNode> nodes) {
  return has_repeated_prefix(nodes, [](const ProxyNode& node) { return &node; });
}

std::size_t dedupe_node_ids(std::span<ProxyNode> nodes) {
  return dedupe(
      nodes, [](const ProxyNode& node) { return &node; }, [](ProxyNode& node) -> ProxyNode& { return node; });
}

std::size_t dedupe_stored_node_ids(std::span<StoredNode> nodes) {
  return dedupe(nodes, stored_node_of, stored_node_to_change);
}

// When no prefix repeats, the list is only read, and the result 0 tells the caller that nothing
// changed.
std::size_t dedupe_stored_node_ids(SharedList<StoredNode>& nodes) {
  return dedupe(nodes, stored_node_of, stored_node_to_change);
}

std::size_t dedupe_stored_node_id_refs(std::span<StoredNode> nodes, std::string_view subscription_id) {
  return dedupe(nodes, stored_node_of_subscription(subscription_id), stored_node_to_change);
}

std::size_t dedupe_stored_node_id_refs(SharedList<StoredNode>& nodes, std::string_view subscription_id) {
  return dedupe(nodes, stored_node_of_subscription(subscription_id), stored_node_to_change);
}

}  // namespace brevanto
