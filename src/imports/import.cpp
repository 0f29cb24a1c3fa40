#include "imports/import.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>
#include <utility>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/huge_pages.hpp"
#include "base/parallel_runs.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/digest.hpp"
#include "domain/node_id.hpp"
#include "domain/parse_result_json.hpp"
#include "domain/subscription_json.hpp"
#include "imports/subscription_traffic.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "subscription/custom_config.hpp"
#include "subscription/detect.hpp"
#include "subscription/link_list.hpp"
#include "subscription/node_form.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::imports {
namespace {

constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";

// Wall-clock nanoseconds since the Unix epoch; 0 before it.
std::int64_t unix_nanos(const Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return ns > 0 ? ns : 0;
}

std::int64_t unix_secs(const Clock& clock) {
  const auto secs = clock.now_secs();
  return secs > 0 ? secs : 0;
}

// The given name, trimmed, when not blank.
std::optional<std::string> given_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const auto trimmed = trim_unicode_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An http(s) URL written the way that makes equal addresses equal texts:
// scheme and host in lower case, no default port, no fragment, "/" for an
// empty path. Other texts are only trimmed.
std::string normalized_subscription_url(std::string_view text) {
  const auto trimmed = trim_unicode_space(text);
  const auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::string(trimmed);
  const auto scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::string(trimmed);
  try {
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    url.normalize_authority();
    const std::uint16_t default_port = scheme == "http" ? 80 : 443;
    if (url.has_port() && (url.port().empty() || url.port_number() == default_port)) url.remove_port();
    url.remove_fragment();
    // set_path_absolute, not set_encoded_path("/"): the latter writes "/./".
    if (url.encoded_path().empty()) url.set_path_absolute(true);
    return std::string(url.buffer());
  } catch (const std::exception&) {
    return std::string(trimmed);
  }
}

constexpr std::string_view k_text_scope = "text|";

// Information nodes that stay in a supplied list get a name that says what
// they are, not what quota they once announced.
void rename_info_node(ProxyNode& node) {
  node.name = fmt::format("{}-{}-{}", protocol_name(node.protocol), node.server, node.port);
}

// Large lists are worked on in runs of about this many nodes side by side.
constexpr std::size_t k_nodes_per_run = 512;
constexpr std::size_t k_most_node_runs = 16;

void assign_subscription_node_ids(std::vector<ProxyNode>& nodes, std::string_view subscription_id) {
  for_each_run(nodes.size(), run_count(nodes.size(), k_nodes_per_run, k_most_node_runs),
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   auto& node = nodes[i];
                   node.id = prefixed_node_id(node, subscription_id);
                   node.latency_ms.reset();
                   node.latency_at.reset();
                 }
               });
}

}  // namespace

std::string serialize_import_result(const ImportResult& result) {
  json::TextWriter w;
  w.begin_object();
  w.key("subscription");
  serialize_subscription_summary(w, result.subscription);
  w.key("node_count");
  w.unsigned_int(result.node_count);
  w.key("skipped_count");
  w.unsigned_int(result.skipped_count);
  if (!result.skipped.empty()) {
    w.key("skipped");
    serialize_skipped_entries_json(w, result.skipped);
  }
  if (!result.notes.empty()) {
    w.key("notes");
    serialize_import_notes_json(w, result.notes);
  }
  w.end_object();
  return w.take();
}

ImportOutcome import_parsed_nodes(std::string name, SubscriptionSource source, ParsedSubscription parsed,
                                  std::optional<std::string> id, ImportOrigin origin, const Clock& clock) {
  std::string subscription_id = id ? std::move(*id) : derive_subscription_id(source, clock);

  // The information nodes announce the subscription's traffic figures; those
  // of a fetched list go, the others are renamed. Then the repeats go. The
  // list is closed up in place: its nodes are large, and a second list of
  // them would be fresh memory to fill.
  //
  // The name is part of a node's key: one server offered under two names
  // (two routes, two plans) stays as two nodes. The keys are made side by
  // side, and so is the look for information nodes (whether a name is one
  // does not depend on the figures read so far, and a name that is not one
  // records nothing); the figures are then read from those nodes in order.
  SubscriptionTraffic figures;
  std::vector<ProxyNode> nodes = std::move(parsed.nodes);
  const auto node_key = [](const ProxyNode& node) { return fmt::format("{}|{}", node_dedup_key(node), node.name); };
  const auto key_hash = [&](const ProxyNode& node) { return std::hash<std::string>{}(node_key(node)); };
  std::vector<char> dropped(nodes.size(), 0);
  // Each key is kept as its hash: equal hashes are told apart by their
  // keys, made again for them alone, and ten thousand keys are then never
  // held at once, nor a set of them.
  std::vector<std::size_t> hashes(nodes.size());
  for_each_run(nodes.size(), run_count(nodes.size(), k_nodes_per_run, k_most_node_runs),
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   SubscriptionTraffic unused;
                   if (parse_info_node_name(nodes[i].name, unused))
                     dropped[i] = 1;
                   else
                     hashes[i] = key_hash(nodes[i]);
                 }
               });
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!dropped[i]) continue;
    (void)parse_info_node_name(nodes[i].name, figures);
    if (origin == ImportOrigin::Fetched) continue;
    rename_info_node(nodes[i]);
    hashes[i] = key_hash(nodes[i]);
    dropped[i] = 0;
  }
  // The places in order of hash, and in list order within one hash: of the
  // nodes that share a key, the first in the list stays.
  std::vector<std::size_t> order;
  order.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!dropped[i]) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : a < b; });
  for (std::size_t from = 0; from < order.size();) {
    std::size_t to = from + 1;
    while (to < order.size() && hashes[order[to]] == hashes[order[from]]) ++to;
    if (to - from > 1) {
      // Sorted by key, stably: each key's first place in the list leads it.
      std::vector<std::pair<std::string, std::size_t>> group;
      for (std::size_t k = from; k < to; ++k) group.emplace_back(node_key(nodes[order[k]]), order[k]);
      std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = 1; k < group.size(); ++k)
        if (group[k].first == group[k - 1].first) dropped[group[k].second] = 1;
    }
    from = to;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());

  Subscription record{
      .id = subscription_id,
      .name = std::move(name),
      .source = std::move(source),
      .last_update = unix_secs(clock),
      .node_count = static_cast<std::uint32_t>(nodes.size()),
      .enabled = true,
      .format = std::string(subscription_format_name(parsed.format)),
      .skipped_count = static_cast<std::uint32_t>(parsed.skipped.size()),
      .via_proxy = false,
      .auto_update = false,
      .auto_update_interval_min = 1440,
      .traffic = std::nullopt,
      .user_agent = std::nullopt,
  };
  if (origin == ImportOrigin::Fetched && has_traffic_figures(figures)) record.traffic = std::move(figures);

  assign_subscription_node_ids(nodes, subscription_id);
  // Same server and credential under two names gives the same scoped id; the
  // outbound tags would then clash.
  if (const auto changed = dedupe_node_ids(nodes); changed > 0)
    append_app_log(LogLevel::Warn, "import",
                   fmt::format("{} 个节点与同订阅节点标识冲突，已改写 id 以避免 tag 重复", changed));

  return ImportOutcome{
      .subscription = std::move(record),
      .nodes = std::move(nodes),
      .skipped = std::move(parsed.skipped),
      .stored_text = std::nullopt,
      .notes = std::move(parsed.notes),
  };
}

std::expected<ImportOutcome, AppError> import_single_node(std::optional<std::string_view> name,
                                                          std::optional<std::string_view> uri,
                                                          const std::optional<ManualNodeDraft>& form,
                                                          std::optional<std::string> id, const Clock& clock) {
  const auto node_name = given_name(name);
  const auto name_arg = node_name ? std::optional<std::string_view>(*node_name) : std::nullopt;
  const auto link = uri ? trim_unicode_space(*uri) : std::string_view();

  std::expected<ParsedSubscription, AppError> parsed;
  SubscriptionSource source;
  if (!link.empty()) {
    parsed = subscription::node_from_share_uri(link, name_arg);
    source = subscription_source::Node{std::string(link)};
  } else if (form) {
    parsed = subscription::node_from_form(*form, name_arg);
    source = subscription_source::Node{std::nullopt};
  } else {
    return std::unexpected(AppError::subscription_parse("node requires a share URI or a filled form"));
  }
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  std::string subscription_name = node_name                ? *node_name
                                  : !parsed->nodes.empty() ? parsed->nodes.front().name
                                                           : std::string("Node");
  return import_parsed_nodes(std::move(subscription_name), std::move(source), std::move(*parsed), std::move(id),
                             ImportOrigin::Supplied, clock);
}

namespace {

// import_subscription_text; `id_beside`, when given, answers the id side by
// side with the parse.
std::expected<ImportOutcome, AppError> import_text(std::optional<std::string_view> name, std::string_view content,
                                                   std::optional<std::string> id,
                                                   const std::function<std::string()>* id_beside, const Clock& clock) {
  const auto text = trim_unicode_space(content);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  if (text.size() > k_max_import_bytes)
    return std::unexpected(
        AppError::io(fmt::format("config too large ({} bytes, max {})", text.size(), k_max_import_bytes)));
  std::optional<std::expected<ParsedSubscription, AppError>> parsed_or;
  // The source's copy of the text, megabytes for a pasted list, is made
  // beside the parse (which it outlasts only where the parse refuses it).
  std::string source_text;
  run_side_by_side(id_beside ? 3 : 2, [&](std::size_t run) {
    if (run == 0)
      parsed_or = subscription::parse_subscription_content(text);
    else if (run == 1)
      source_text = populated_copy(text);
    else
      id = (*id_beside)();
  });
  auto& parsed = *parsed_or;
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  auto subscription_name = given_name(name).value_or("多节点");
  auto outcome = import_parsed_nodes(std::move(subscription_name), subscription_source::Text{std::move(source_text)},
                                     std::move(*parsed), std::move(id), ImportOrigin::Supplied, clock);
  // The file's copy, unless the caller keeps the file.
  if (!id_beside) outcome.stored_text = populated_copy(text);
  return outcome;
}

}  // namespace

std::expected<ImportOutcome, AppError> import_subscription_text(std::optional<std::string_view> name,
                                                                std::string_view content, std::optional<std::string> id,
                                                                const Clock& clock) {
  return import_text(name, content, std::move(id), nullptr, clock);
}

std::expected<ImportOutcome, AppError> import_subscription_text(std::optional<std::string_view> name,
                                                                std::string_view content,
                                                                const std::function<std::string()>& id_beside,
                                                                const Clock& clock) {
  return import_text(name, content, std::nullopt, &id_beside, clock);
}

std::expected<ImportOutcome, AppError> import_local_config_file(std::optional<std::string_view> name,
                                                                const std::filesystem::path& path,
                                                                std::optional<std::string> id, const Clock& clock) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(AppError::io(fmt::format("file not found: {}", path.string())));
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    if (size > k_max_import_bytes)
      return std::unexpected(AppError::io(fmt::format("file too large ({} bytes, max {})", size, k_max_import_bytes)));
  }
  // The read checks the file again: it refuses what is not a regular file and
  // a file that grew past the limit since the check above.
  auto text = read_file_limited(path, k_max_import_bytes);
  if (!text) return std::unexpected(AppError::io(std::move(text.error())));
  if (!is_valid_utf8(*text)) return std::unexpected(AppError::io(std::string(k_not_utf8)));

  auto file_name = given_name(name);
  if (!file_name) {
    const auto stem = path.stem().string();
    file_name = !stem.empty() && is_valid_utf8(stem) ? stem : std::string("Local config");
  }
  return import_subscription_text(*file_name, *text, std::move(id), clock);
}

std::expected<ImportOutcome, AppError> import_custom_config(std::optional<std::string_view> name, std::string_view text,
                                                            std::optional<std::string> id, const Clock& clock) {
  const auto kind = subscription::detect_custom_config_kind(text);
  if (!kind) return std::unexpected(kind.error());
  auto config = subscription::validate_custom_config(*kind, text);
  if (!config) return std::unexpected(std::move(config.error()));

  auto subscription_name = given_name(name).value_or(std::string(subscription::custom_config_display_name(*kind)));
  auto outcome = import_parsed_nodes(std::move(subscription_name), subscription_source::Custom{*config, *kind},
                                     ParsedSubscription{.format = SubscriptionFormat::Manual}, std::move(id),
                                     ImportOrigin::Supplied, clock);
  // The core runs the configuration as it is; it has no nodes of its own and
  // is chosen as the runtime source, not by enabling it.
  outcome.subscription.enabled = false;
  outcome.subscription.auto_update = false;
  outcome.subscription.format = std::string(custom_config_kind_name(*kind));
  outcome.stored_text = std::move(*config);
  return outcome;
}

std::string derive_subscription_id(const SubscriptionSource& source, const Clock& clock) {
  // The digest of the source's kind and what it comes from.
  struct Scope {
    const Clock& clock;
    static std::string digest(const std::string& scope) { return sha256_hex_prefix(scope, 16); }
    std::string operator()(const subscription_source::Url& s) const {
      return digest("url|" + normalized_subscription_url(s.url));
    }
    std::string operator()(const subscription_source::File& s) const { return digest("file|" + s.path); }
    std::string operator()(const subscription_source::Text& s) const { return derive_text_subscription_id(s.content); }
    std::string operator()(const subscription_source::Node& s) const {
      if (s.uri) return digest("node|" + *s.uri);
      return digest(fmt::format("node|manual{}", unix_nanos(clock)));
    }
    std::string operator()(const subscription_source::Custom& s) const {
      return digest(fmt::format("custom|{}|{}", custom_config_kind_name(s.kind), s.content));
    }
  };
  return std::visit(Scope{clock}, source);
}

// A pasted text is megabytes: hashed after its scope as it lies, not copied
// behind it first.
std::string derive_text_subscription_id(std::string_view content) {
  const std::array<std::string_view, 2> parts{k_text_scope, content};
  return sha256_hex_prefix_of_parts(parts, 16);
}

std::string unique_subscription_id(std::span<const Subscription> existing, std::string candidate, const Clock& clock) {
  const auto taken = [&existing](std::string_view id) {
    for (const auto& subscription : existing)
      if (subscription.id == id) return true;
    return false;
  };
  if (!taken(candidate)) return candidate;
  const auto pid = static_cast<long long>(::getpid());
  // The attempt number keeps each round's text new even when the clock has
  // not moved between rounds.
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto text = fmt::format("dup|{}|{}-{}", candidate, pid, unix_nanos(clock));
    if (attempt > 1) text += fmt::format("-{}", attempt);
    auto id = sha256_hex_prefix(text, 16);
    if (!taken(id)) return id;
  }
}

std::expected<std::string, std::string> read_file_task(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec)
    return std::unexpected(fmt::format("file not found: {}", path.string()));
  auto text = read_file_limited(path, k_max_import_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(std::string(k_not_utf8));
  return text;
}

}  // namespace brevanto::imports
