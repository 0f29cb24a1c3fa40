/*
 * Answers small requests about the program and its machine, each on its own and without shared
 * steps. Results are built directly as JSON text, with append_json_string writing the strings, so
 * paths and URLs are escaped properly. Only the two import commands use the application state.
 */
#include "commands/shell.hpp"

#include "app/state.hpp"
#include "commands/args.hpp"
#include "desktop/ui_mode.hpp"
#include "json/text_writer.hpp"
#include "platform/net_adapters.hpp"
#include "platform/process.hpp"
#include "storage/data_dir.hpp"

namespace brevanto::commands {

CommandResult set_ui_mode_pref(AppHandle&, const json::Value& args) {
  auto mode = required_arg<std::string>(args, "set_ui_mode_pref", "mode");
  if (!mode) return std::unexpected(mode.error());
  // The data directory is looked up afresh rather than taken from the state,
  // so the page can report its mode before start-up has finished.
  auto dir = storage::resolve_data_dir();
  if (!dir) return std::unexpected(dir.error());
  set_ui_mode_pref_impl(*dir, *mode);
  return "null";
}

// No list answers null, while a list without entries would answer []. Commas go before every entry
// but the first, so none trails.
CommandResult peek_pending_import_urls(AppState& state, const json::Value&) {
  auto urls = peek_pending_imports(state);
  if (!urls) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < urls->size(); ++i) {
    if (i) out += ',';
    json::append_json_string(out, (*urls)[i]);
  }
  out += ']';
  return out;
}

CommandResult clear_pending_import_urls(AppState& state, const json::Value&) {
  clear_pending_imports(state);
  return "null";
}

// Failing to list the adapters and finding no suitable address both answer null, so the caller
// never sees an error from here.
CommandResult get_lan_ip(AppHandle&, const json::Value&) {
  auto addresses = platform::list_adapter_addresses();
  if (!addresses) return "null";
  auto ip = platform::pick_lan_ipv4(*addresses);
  if (!ip) return "null";
  std::string out;
  json::append_json_string(out, *ip);
  return out;
}

CommandResult get_app_install_path(AppHandle&, const json::Value&) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::string out;
  json::append_json_string(out, exe->string());
  return out;
}

CommandResult diagnose_network(AppHandle&, const json::Value&) { return R"({"issues":[]})"; }

}  // namespace brevanto::commands
