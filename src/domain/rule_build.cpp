/*
 * Builds rules and rule sets and gives them ids cut from SHA-256 digests. A rule's id depends only
 * on its content, so equal rules get equal ids, while a set's id also mixes in the clock and the
 * process id. Remote sets start as local ones and then have their source, strategy and DNS
 * strategy filled in.
 */
#include "domain/rule_build.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

std::array<unsigned char, EVP_MAX_MD_SIZE> sha256(std::string_view text) {
  // The buffer has room for the largest digest OpenSSL supports; only the first 32 bytes carry the
  // SHA-256 result and the rest stay zero.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of the default provider fails only in a broken installation; ids
  // made without it would collide, so stop instead.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 32)
    std::abort();
  return digest;
}

// Writes the high half of each byte first, so 0xaf becomes "af". `bytes` must not exceed the
// digest's 32 meaningful bytes; the callers use 12 and 10.
std::string hex_prefix(const std::array<unsigned char, EVP_MAX_MD_SIZE>& digest, std::size_t bytes) {
  std::string out(bytes * 2, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    out[2 * i] = k_hex[digest[i] >> 4];
    out[2 * i + 1] = k_hex[digest[i] & 0x0f];
  }
  return out;
}

// The capitalised target names that only ever enter rule ids.
std::string_view identity_name(RuleTarget target) {
  // Listed in the order of RuleTarget, since the enumerator is the index. Changing a spelling
  // changes the id of every rule with that target.
  static constexpr std::array<std::string_view, 6> names = {"Direct", "Proxy", "Block", "Node", "Smart", "Chain"};
  return names[static_cast<std::size_t>(target)];
}

}  // namespace

std::string rule_identity_digest(RuleType type, std::string_view payload, RuleTarget target,
                                 std::span<const std::string> include, std::span<const std::string> exclude,
                                 const std::optional<std::string>& chain_id) {
  // For example, a DomainSuffix rule for " cn " sent Direct hashes "domain_suffix|cn|Direct".
  std::string text(rule_type_name(type));
  text += '|';
  text += trim_unicode_space(payload);
  text += '|';
  text += identity_name(target);
  // A missing and an empty chain id add nothing, so both give the same id.
  if (target == RuleTarget::Chain && chain_id && !chain_id->empty()) {
    text += "|c";
    text += *chain_id;
  }
  if (target == RuleTarget::Smart) {
    // Keywords enter as given, so their order and letter case affect the id.
    for (const auto& keyword : include) text += "|+" + keyword;
    for (const auto& keyword : exclude) text += "|-" + keyword;
  }
  return hex_prefix(sha256(text), 12);
}

Rule new_rule(RuleType type, std::string payload, RuleTarget target, std::int32_t ord) {
  Rule rule;
  rule.payload = std::string(trim_unicode_space(payload));
  // The id covers no keywords or chain. A caller that adds them afterwards has to call
  // rule_identity_digest again for the id to reflect them.
  rule.id = rule_identity_digest(type, rule.payload, target, {}, {}, std::nullopt);
  rule.ord = ord;
  rule.type = type;
  rule.target = target;
  rule.enabled = true;
  return rule;
}

std::vector<Rule> default_direct_rules() {
  const auto direct = RuleTarget::Direct;
  return {
      new_rule(RuleType::DomainSuffix, "local", direct, 10),
      new_rule(RuleType::DomainSuffix, "localhost", direct, 20),
      new_rule(RuleType::IpCidr, "10.0.0.0/8", direct, 30),
      new_rule(RuleType::IpCidr, "172.16.0.0/12", direct, 31),
      new_rule(RuleType::IpCidr, "192.168.0.0/16", direct, 32),
      new_rule(RuleType::IpCidr, "127.0.0.0/8", direct, 33),
      new_rule(RuleType::DomainSuffix, "cn", direct, 50),
  };
}

std::string fresh_record_id(std::string_view prefix, std::string_view name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as 0 rather than wrapping to a huge value.
  unsigned __int128 stamp = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::string input(name);
  input += '|';
  for (int i = 0; i < 16; ++i) {
    // Takes the lowest byte first: a stamp of 0x0102 starts with the bytes 02 01. The fixed 16
    // rounds keep the input's layout the same on any host.
    input += static_cast<char>(static_cast<unsigned char>(stamp & 0xff));
    stamp >>= 8;
  }
  auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) {
    input += static_cast<char>(static_cast<unsigned char>(pid & 0xff));
    pid >>= 8;
  }
  return std::string(prefix) + hex_prefix(sha256(input), 10);
}

RuleSet new_local_rule_set(std::string_view name, std::vector<Rule> rules) {
  RuleSet set;
  set.id = fresh_record_id("rs-", name);
  set.name = std::string(trim_unicode_space(name));
  set.builtin = false;
  set.enabled = true;
  set.ownership = RuleSetOwnership::User;
  set.strategy = RuleSetStrategy::Proxy;
  set.dns_strategy = RuleSetDnsStrategy::Remote;
  set.rules = std::move(rules);
  return set;
}

RuleSetStrategy strategy_for_target(RuleTarget target) {
  switch (target) {
    case RuleTarget::Direct:
      return RuleSetStrategy::Direct;
    case RuleTarget::Proxy:
      return RuleSetStrategy::Proxy;
    case RuleTarget::Block:
      return RuleSetStrategy::Block;
    case RuleTarget::Node:
      return RuleSetStrategy::Node;
    case RuleTarget::Smart:
      return RuleSetStrategy::Filter;
    case RuleTarget::Chain:
      return RuleSetStrategy::Chain;
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return RuleSetStrategy::Proxy;
}

RuleSet new_rule_set(std::string_view name, std::string_view url, RuleTarget target) {
  RuleSet set = new_local_rule_set(name, {});
  RemoteRuleSetConfig remote;
  remote.url = std::string(trim_unicode_space(url));
  remote.format = "source";
  remote.update_interval = "disabled";
  remote.download_status = std::string(default_download_status());
  remote.target = target;
  set.remote = std::move(remote);
  // Replaces the Proxy strategy that new_local_rule_set put in place, so it must come after that
  // call.
  set.strategy = strategy_for_target(target);
  // Only Direct resolves locally; Block, like the other targets, gets Remote, and Domestic is not
  // chosen here.
  set.dns_strategy = target == RuleTarget::Direct ? RuleSetDnsStrategy::Local : RuleSetDnsStrategy::Remote;
  return set;
}

}  // namespace brevanto
