/*
 * Decodes the arguments of the DNS calls, leaves the work to the dns and storage helpers and
 * encodes what they give as JSON text. A change goes in a fixed order: the arguments are read, the
 * new content is prepared outside the store, the store is changed through the batch handed in, and
 * the rule file and the running core follow once that save is done. The hosts listing and the
 * diagnosis go through run_blocking instead and leave the store as it is.
 */
#include "commands/dns.hpp"

#include <cstdio>

#include "app/state.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "dns/diagnosis.hpp"
#include "json/text_writer.hpp"
#include "rules/srs_reader.hpp"
#include "dns/settings_ops.hpp"
#include "dns/user_rules_file.hpp"
#include "domain/dns_codecs.hpp"
#include "domain/dns_json.hpp"

namespace brevanto::commands {
namespace {

// The source keeps a reference to `state` and must not outlive it. The list is loaded when the
// source is called, not when it is made.
BuiltinDnsRulesSource builtin_rules(const AppState& state) {
  return [&state] { return load_builtin_dns_rules_in(state.resource_dir); };
}

DnsSettings stored_dns_settings(AppState& state) { return state.store.read()->dns; }

// The export is for the user and other tools: its failure is reported on the
// standard error stream and never fails the change that was just saved.
void refresh_user_dns_rules_file(AppState& state) {
  const auto rules = effective_dns_rules(stored_dns_settings(state));
  if (auto exported = dns::export_user_dns_rules(state.data_dir, rules); !exported)
    std::fprintf(stderr, "[brevanto] dump dns rules: %s\n", exported.error().message().c_str());
}

// Once the change is saved: the user's rule file follows the store, and the
// running core the settings when asked to.
void after_dns_change(AppState& state, const storage::SharedStore& store, std::optional<bool> apply) {
  // `apply` is captured by value because with a batch the save comes later, when the command's own
  // frame may be gone. The rules are read from the store again at that point, so the file follows
  // what is stored then.
  storage::after_save(store, [&state, apply] {
    refresh_user_dns_rules_file(state);
    // An absent `apply` counts as true; only an explicit false leaves the running core alone.
    if (apply.value_or(true)) state.settings_effects->queue_rule_apply();
  });
}

// One read() serves all the store's fields, so the settings, rule sets and DNS part come from the
// same version even if an edit lands in between.
dns::DnsDiagSnapshot dns_diag_store_snapshot(AppState& state) {
  auto data = state.store.read();
  return {.core_type = data->settings.core_type,
          .runtime_source = data->settings.runtime_source,
          .rule_sets = data->rule_sets,
          .dns = data->dns,
          .data_dir = state.data_dir,
          .tun_enabled = data->settings.tun_enabled,
          .outbound_mode = data->settings.outbound_mode,
          .hosts_file = state.hosts_file};
}

// Binary rule-set files take part in the diagnosis as their source documents.
std::optional<std::string> srs_source(std::string_view bytes) {
  auto set = rules::parse_srs(bytes, true);
  if (!set) return std::nullopt;
  return json::to_compact_text(rules::srs_to_source_json(*set));
}

}  // namespace

CommandResult get_dns_settings(AppState& state, const json::Value&) {
  return dns_settings_to_json(stored_dns_settings(state));
}

CommandResult update_dns_settings(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto settings = required_arg<DnsSettings>(args, "update_dns_settings", "settings");
  if (!settings) return std::unexpected(settings.error());
  auto apply = optional_arg<bool>(args, "update_dns_settings", "apply");
  if (!apply) return std::unexpected(apply.error());

  // Works on `settings` in place and before the store is touched: a refused document leaves the
  // stored one as it was, and the callback below has only a move left to do.
  if (auto ready = dns::prepare_dns_settings(*settings, builtin_rules(state)); !ready)
    return std::unexpected(ready.error());
  const auto store = shared_store(state, batch);
  auto stored = storage::mutate_store(store, [&](StoreData& data) -> std::expected<DnsSettings, AppError> {
    data.dns = std::move(*settings);
    // The answer is a copy of what the store now holds; `settings` has been moved from and must
    // not be read again.
    return data.dns;
  });
  if (!stored) return std::unexpected(stored.error().message());
  after_dns_change(state, store, *apply);
  return dns_settings_to_json(*stored);
}

CommandResult reset_dns_defaults(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto section = required_arg<std::string>(args, "reset_dns_defaults", "section");
  if (!section) return std::unexpected(section.error());
  auto apply = optional_arg<bool>(args, "reset_dns_defaults", "apply");
  if (!apply) return std::unexpected(apply.error());

  const auto normalized = dns::normalize_reset_section(*section);
  // The list file is read before the locks are taken, and only for a section that exists.
  std::vector<DnsRule> shipped;
  if (normalized == "rules") shipped = load_builtin_dns_rules_in(state.resource_dir);
  const auto store = shared_store(state, batch);
  auto reset = storage::mutate_store(store, [&](StoreData& data) -> std::expected<DnsSettings, AppError> {
    // `shipped` is moved out, so this source can deliver its list only once. For a section other
    // than "rules" it is empty, and reset_dns_section decides whether the name is accepted; its
    // error becomes the command's.
    if (auto done = dns::reset_dns_section(data.dns, normalized, [&] { return std::move(shipped); }); !done)
      return std::unexpected(done.error());
    return data.dns;
  });
  if (!reset) return std::unexpected(reset.error().message());
  after_dns_change(state, store, *apply);
  return dns_settings_to_json(*reset);
}

CommandResult read_system_hosts(AppState& state, const json::Value&) {
  return run_blocking("read system hosts task: ", [path = state.hosts_file]() -> CommandResult {
    return hosts_entries_to_json(dns::list_system_hosts(path));
  });
}

CommandResult diagnose_dns(AppState& state, const json::Value& args) {
  auto domains = required_arg<std::vector<std::string>>(args, "diagnose_dns", "domains");
  if (!domains) return std::unexpected(domains.error());
  // Taken before the task starts, so the diagnosis describes one moment however long it runs. The
  // task refers to this local and to `domains`, so run_blocking must not return before the task
  // has ended.
  auto snapshot = dns_diag_store_snapshot(state);
  // Rule-set files and controller queries: off the async workers.
  return run_blocking("dns diagnosis task: ", [&]() -> CommandResult {
    return dns::serialize_dns_diagnosis(dns::run_dns_diagnosis(snapshot, *state.dns_core, *domains, srs_source));
  });
}

}  // namespace brevanto::commands
