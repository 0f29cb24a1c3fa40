#include "shell/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/core_transitions.hpp"
#include "app/dns_diag_core.hpp"
#include "app/rule_apply_wiring.hpp"
#include "app/runtime_status.hpp"
#include "app/shutdown.hpp"
#include "app/smart_switch.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "base/allocator.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/kept_threads.hpp"
#include "bridge/assets.hpp"
#include "bridge/port_store.hpp"
#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/singbox_config.hpp"
#include "desktop/app_settings_effects.hpp"
#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_ctrl.hpp"
#include "domain/settings.hpp"
#include "downloads/geodata.hpp"
#include "log/app_log.hpp"
#include "log/panic.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/gtk_module.hpp"
#include "platform/private_paths.hpp"
#include "platform/process.hpp"
#include "platform/quit_signals.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_scheme.hpp"
#include "platform/xdg_dirs.hpp"
#include "rules/builtin_rule_set_files.hpp"
#include "runtime/core_groups.hpp"
#include "runtime/write_leftovers.hpp"
#include "shell/background.hpp"
#include "shell/core_helper.hpp"
#include "shell/launch_options.hpp"
#include "shell/resource_dir.hpp"
#include "storage/data_dir.hpp"
#include "storage/subscription_files.hpp"

namespace brevanto::shell {
namespace {

using std::filesystem::path;

// How long the end of the program waits for running commands and tasks.
constexpr auto k_task_shutdown_wait = std::chrono::seconds(2);

// What setup leaves running for the life of the event loop.
struct Running {
  // This copy holds the data directory's lock: no other copy serves it.
  bool owns_data_dir = false;
  // Another copy owns the data directory and this launch could not be handed
  // to it: why, for the dialog that ends the launch.
  std::optional<std::string> owned_elsewhere;
  std::unique_ptr<bridge::BridgeServer> bridge;
  std::thread fatal_dialog;  // the stopped start-up's dialog, when there is one
  bool headless = false;     // the shell's own dialogs already go to standard error
};

// The page's address with its secret, for a later `--headless` launch of the
// same user that asks for it (a lost address line has no other way back):
// set once the bridge serves, read on the instance listener's thread.
class AddressLine {
 public:
  void set(std::string line) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return line_;
  }

 private:
  mutable std::mutex mutex_;
  std::string line_;
};

bool asks_for_address(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--headless") != args.end();
}

// The shell for this run. Whenever it is the headless one, the page's
// address is printed so a browser or a script can attach.
std::unique_ptr<platform::DesktopShell> make_desktop_shell(LaunchOptions& options) {
  if (!options.headless && display_available()) {
    auto gtk = platform::load_gtk_shell();
    if (gtk) return std::move(*gtk);
    // Said on standard error too: whoever started the program expected a window.
    const std::string why = "no window: " + gtk.error() + "; running headless";
    std::fprintf(stderr, "[brevanto] %s\n", why.c_str());
    std::fflush(stderr);
    append_app_log(LogLevel::Warn, "app", why);
  }
  options.headless = true;
  return platform::make_headless_shell();
}

// Where the tray's pictures are written for the tray host to read: the
// private runtime folder, else the data directory.
path tray_picture_dir(const path& data_dir) {
  if (auto runtime = platform::xdg_runtime_dir()) return *runtime / k_app_identity.identifier / "tray";
  return data_dir / "tray";
}

// The page in the window, from the bridge. A link the user follows out of
// it opens in the browser when the opener's scope allows it.
platform::PageSource page_source(AppHandle& app, const bridge::BridgeServer& bridge, const std::string& secret,
                                 const path& data_dir) {
  platform::PageSource page;
  page.origin = bridge.origin();
  page.secret = secret;
  page.data_dir = data_dir / "webview";
  page.on_external_link = [&app](std::string_view url) {
    if (!opener_allows(url)) {
      append_app_log(LogLevel::Info, "window", "link not opened: only http, https, mailto and tel links open");
      return;
    }
    if (auto r = app.shell().open_url(url); !r) append_app_log(LogLevel::Warn, "window", "open link: " + r.error());
  };
  return page;
}

// The instance key: one running copy per data directory, so two copies
// never write one store.
std::string instance_key(const path& data_dir) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: stable across builds
  for (unsigned char c : data_dir.native()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("instance-") + buf;
}

// Where the owning copy listens for later launches: the private runtime
// folder, else (no runtime folder, or one we cannot use) the data directory.
std::vector<path> instance_socket_dirs(const path& data_dir) {
  std::vector<path> dirs;
  if (auto runtime = platform::xdg_runtime_dir()) dirs.push_back(*runtime / k_app_identity.identifier);
  dirs.push_back(data_dir / "instance");
  return dirs;
}

// The texts of a stopped start-up, in the desktop's language: the store
// that keeps the user's choice may be what could not be read.
struct StartupText {
  std::string_view zh, en;
};
constexpr StartupText k_data_failure{"Brevanto 无法加载本地数据，已停止启动以避免覆盖现有配置。",
                                     "Brevanto could not load its local data and stopped, so as not to overwrite "
                                     "the existing configuration."};
constexpr StartupText k_bridge_failure{"Brevanto 无法启动界面服务，已停止启动。",
                                       "Brevanto could not start its interface service and stopped."};
constexpr StartupText k_other_copy{"另一个 Brevanto 正在使用同一数据目录，已停止启动以免两者互相覆盖修改。",
                                   "Another Brevanto uses the same data folder; this one stopped so that neither "
                                   "overwrites the other's changes."};

bool english_desktop() { return locale_from_environment([](const char* name) { return std::getenv(name); }) == "en"; }

// Stops start-up without touching stored data: a dialog says why, and the
// answer ends the process with status 1. The dialog runs on a thread of its
// own so the event loop keeps going meanwhile.
void stop_startup(AppHandle& app, Running& running, const std::string& error, const std::optional<path>& data_dir,
                  StartupText lead = k_data_failure) {
  auto& shell = app.shell();
  if (shell.main_window_exists()) shell.hide_main_window();
  const bool en = english_desktop();
  platform::MessageDialog dialog;
  dialog.title = en ? "Brevanto could not start" : "Brevanto 启动失败";
  dialog.kind = platform::MessageDialog::Kind::Error;
  dialog.message = std::string(en ? lead.en : lead.zh) + (en ? "\n\nError: " : "\n\n错误：") + error;
  if (data_dir) {
    dialog.message += (en ? "\n\nData folder: " : "\n\n数据目录：") + data_dir->string() +
                      (en ? "\nLog folder: " : "\n日志目录：") + (*data_dir / "logs").string();
    dialog.ok_label = en ? "Open the data folder" : "打开数据目录";
    dialog.cancel_label = en ? "Quit" : "退出";
  }
  if (!running.headless) {
    // Whoever started the program from a terminal or a script learns why
    // too; standard output carries only the address line.
    std::fprintf(stderr, "[brevanto] %s\n%s\n", dialog.title.c_str(), dialog.message.c_str());
    std::fflush(stderr);
  }
  running.fatal_dialog = std::thread([&shell, dialog, data_dir] {
    const auto answer = shell.show_message(dialog);
    std::error_code ec;
    if (answer == platform::DialogAnswer::Ok && data_dir && std::filesystem::is_directory(*data_dir, ec)) {
      (void)shell.open_path(*data_dir);
    }
    shell.request_exit(1);
  });
}

// The first entry of the data folder that another account owns (a root run
// left it), with how the user gets it back; none when all is the user's.
// Such a file cannot be read or replaced, so the start would fail on it
// with no name given, or later lose a write.
std::optional<std::string> foreign_entry_text(const path& data_dir) {
  const uid_t me = ::geteuid();
  if (me == 0) return std::nullopt;
  std::error_code ec;
  std::optional<std::pair<path, uid_t>> found;
  struct stat st{};
  if (::lstat(data_dir.c_str(), &st) == 0 && st.st_uid != me) found.emplace(data_dir, st.st_uid);
  for (auto it = std::filesystem::recursive_directory_iterator(
           data_dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !found && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != me) found.emplace(it->path(), st.st_uid);
  }
  if (!found) return std::nullopt;
  const auto owner = platform::account_text(found->second);
  const auto user = platform::account_text(me);
  const auto name = user.substr(0, user.find(" (uid "));
  const auto command = "sudo chown -R " + name + ": " + data_dir.string();
  if (english_desktop())
    return found->first.string() + " belongs to " + owner + ", not to you; give the data folder back with `" +
           command + "` and start Brevanto again";
  return found->first.string() + " 属于 " + owner + "，不属于当前用户；请运行 `" + command +
         "` 取回数据目录后重新启动 Brevanto";
}

struct BridgeStart {
  std::unique_ptr<bridge::BridgeServer> server;
  std::string secret;
};

std::expected<BridgeStart, std::string> start_bridge(
    AppHandle& app, commands::Dispatcher& dispatcher, const LaunchOptions& options, const path& data_dir) {
  auto secret = bridge::make_bridge_secret();
  if (!secret) return std::unexpected(secret.error());
  bridge::BridgeOptions bo;
  bo.secret = std::move(*secret);
  bo.assets = &bridge::embedded_assets();
  const auto kept = bridge::read_bridge_port(data_dir);
  if (options.bridge_port) {
    bo.port = *options.bridge_port;
  } else if (kept) {
    // The page's origin, and its local storage with it, stays across launches.
    bo.port = *kept;
    bo.any_port_if_taken = true;
  }
  bridge::BridgeHooks hooks;
  hooks.invoke = [&dispatcher](commands::Call call) { return dispatcher.dispatch(std::move(call)); };
  hooks.knows_command = [&dispatcher](std::string_view name) { return dispatcher.knows(name); };
  hooks.shell = &app.shell();
  hooks.offload = [&app](std::function<void()> work) { app.tasks().spawn_blocking(std::move(work)); };
  const std::string secret_copy = bo.secret;
  auto server = bridge::BridgeServer::start(std::move(bo), std::move(hooks));
  if (!server) return std::unexpected("bridge: " + server.error());
  if (!options.bridge_port && kept != (*server)->port()) {
    if (auto w = bridge::write_bridge_port(data_dir, (*server)->port()); !w) {
      append_app_log(LogLevel::Warn, "bridge", "cannot keep the bridge port: " + w.error());
    }
  }
  return BridgeStart{std::move(*server), secret_copy};
}

// Setup, in order: data directory, log, store and state, hand-over, then
// everything that needs the state. A failure up to the state stops start-up
// with the fatal dialog and nothing written.
void setup_app(AppHandle& app, Running& running, commands::Dispatcher& dispatcher, const LaunchOptions& options,
               AddressLine& address) {
  running.headless = options.headless;
  auto data_dir = storage::resolve_data_dir();
  if (!data_dir) return stop_startup(app, running, data_dir.error(), std::nullopt);
  // The copy that owns the data writes its log and store; this one touches
  // neither.
  if (running.owned_elsewhere) return stop_startup(app, running, *running.owned_elsewhere, *data_dir, k_other_copy);
  if (auto foreign = foreign_entry_text(*data_dir)) return stop_startup(app, running, *foreign, *data_dir);
  // An existing folder left open to others (by hand, or by an older version) is closed again.
  if (auto made = create_or_repair_private_dir(*data_dir); !made)
    return stop_startup(app, running, made.error(), *data_dir);
  configure_app_log(*data_dir / "logs");
  install_panic_hook();
  const bool sole_instance = running.owns_data_dir;
  // What a killed run left (its cores' children, half-written texts) goes
  // before this run starts anything; with another copy possibly running,
  // its cores and writes are left alone.
  const auto resource_dir = resolve_resource_dir();
  if (sole_instance) {
    std::vector<std::filesystem::path> core_dirs{*data_dir / "bin"};
    if (resource_dir) core_dirs.push_back(*resource_dir / "bin");
    runtime::end_leftover_core_groups(*data_dir, core_dirs);
    storage::remove_stale_subscription_temporaries(*data_dir);
    runtime::remove_leftover_write_temporaries(*data_dir);
  }
  if (storage::detect_portable_mode()) {
    append_app_log(LogLevel::Info, "app", "portable mode active, data dir: " + data_dir->string());
  }
  if (auto exe = platform::current_executable()) {
    for (const auto& line : missing_resource_reports(resource_dir, *exe)) {
      append_app_log(LogLevel::Warn, "resources", line);
    }
  }

  // The bundled rule sets and the choices the first generation would store
  // (the controller secret, the first enabled node) go into the store before
  // the load's save: a start saves once, so store.backup.json keeps the bytes
  // the store had before it.
  bool settled = false;
  const auto settle_loaded = [&](StoreData& data) {
    rules::seed_builtin_rule_sets_in(data, *data_dir, resource_dir, system_clock().now_secs());
    settled = commands::settle_generation_choices(data);
  };
  auto loaded = load_app_state_unsaved(*data_dir, resource_dir, settle_loaded);
  // The load's parse trees are gone: give their pages back before the
  // program settles into its long idle life.
  give_back_freed_memory();
  if (!loaded) {
    append_app_log(LogLevel::Error, "startup", "load app store failed: " + loaded.error().message());
    return stop_startup(app, running, loaded.error().message(), *data_dir);
  }
  AppState& s = *loaded->state;
  // A text whose subscription never reached the store (a kill in between)
  // goes, judged against store.json's own subscriptions only.
  if (sole_instance && loaded->save.from_file) storage::remove_orphan_subscription_texts(*data_dir, *s.store.read());
  // A store file that was there is checked against the loaded store (and
  // rewritten only when they differ) once the address line is out. A first
  // run writes its store before it serves, so store.json exists from then on,
  // and so does a start that settled the generation's choices: whoever
  // attaches finds them on disk as in memory.
  std::optional<storage::LoadSave> load_save = std::move(loaded->save);
  if (!load_save->replaced || settled) {
    save_loaded_store(s, *load_save);
    load_save.reset();
  }
  auto bridge = start_bridge(app, dispatcher, options, *data_dir);
  if (!bridge) {
    append_app_log(LogLevel::Error, "startup", bridge.error());
    if (load_save) save_loaded_store(s, *load_save);
    return stop_startup(app, running, bridge.error(), *data_dir, k_bridge_failure);
  }
  running.bridge = std::move(bridge->server);
  app.set_event_sink(running.bridge.get());
  // Every other save waits for the load's.
  std::optional<storage::NamedLock<>::Guard> save_order;
  if (load_save) save_order.emplace(s.store_persistence.lock());

  bool show_window = !read_silent_start(s);
  StartupFlags flags;
  flags.auto_start = read_auto_start_proxy(s);
  flags.auto_start_in_system = flags.auto_start && capture_mode_is_system(s);
  const bool launch_at_login = read_launch_at_login(s);
  (void)set_autostart(launch_at_login);  // corrected again at the next start if it fails
  s.settings_effects = make_app_settings_effects(app);
  s.dns_core = make_runtime_dns_diag_core(s);
  app.set_proxy_control(&runtime_proxy_control());
  attach_rule_apply_queue(app, s);
  install_smart_switch(app, s);
  downloads::install_geodata_fetch_for_core_starts();

  app.manage(std::move(loaded->state));
  app.set_shutdown_cleanup(shutdown_cleanup);
  append_app_log(LogLevel::Info, "app", "Brevanto started");

  auto& shell = app.shell();
  shell.set_page(page_source(app, *running.bridge, bridge->secret, *data_dir));
  shell.set_window_event_handler([&app](const platform::WindowEvent& e) { on_window_event(app, e); });
  if (auto built = build_startup_main_window(app); !built) {
    append_app_log(LogLevel::Error, "window", "build main window failed: " + built.error());
  }
  restore_main_window_geometry(app);
  apply_window_theme(app);

  if (!options.headless) {
    if (auto tray = build_tray_menu(app, tray_picture_dir(*data_dir)); !tray) {
      append_app_log(LogLevel::Error, "tray", "setup failed: " + tray.error());
    }
  }

  start_background_work(app, flags);

  auto startup_urls = startup_deep_link_texts(launch_urls(options.args));
  if (!startup_urls.empty()) {
    append_app_log(LogLevel::Info, "deep-link", "queued " + std::to_string(startup_urls.size()) + " startup URL(s)");
    set_pending_import_urls(*app.state(), startup_urls);
    app.tasks().spawn_blocking([&app, urls = std::move(startup_urls)]() mutable {
      announce_startup_deep_links(app, std::move(urls));
    });
    show_window = true;
  }

  settle_startup_window(app, show_window);

  // Printed once setup is complete, so whoever attaches finds the state
  // ready. Scripts and browsers attach through this line; standard output
  // (here, or a later headless launch's) is the only place the secret is
  // ever written.
  const std::string line = running.bridge->origin() + "/#secret=" + bridge->secret;
  address.set(line);
  if (options.headless) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // Usually the store is as the load found it, and nothing is written.
  if (load_save) save_loaded_store(s, *load_save);
  load_save.reset();
  save_order.reset();

  // The link handler only matters to later launches: it is registered once
  // the page can attach (on a first run it writes and syncs two files).
  // An installed copy's schemes are declared by its system desktop entry;
  // a run from a build folder, or from a prefix the desktop does not read,
  // needs a user-level one.
  auto exe = platform::current_executable();
  auto dirs = platform::user_mime_lookup_dirs();
  if (!exe || !dirs) {
    const std::string why = exe ? std::string("cannot name the user's data and config folders") : exe.error();
    append_app_log(LogLevel::Error, "deep-link", "register_all failed: " + why);
  } else if (auto r = platform::register_url_schemes(*dirs, *exe, k_url_schemes); !r) {
    append_app_log(LogLevel::Error, "deep-link", "register_all failed: " + r.error());
  }
  give_back_freed_memory();
  start_kept_threads();
}

// Root on another account's data folder (a `sudo -E` that kept the user's
// HOME) would leave files there that the owner's next start cannot read or
// replace: why it must not start, judged before anything is written. The
// folder's owner counts, or that of the nearest folder above it that exists
// (which would come to hold it).
std::optional<std::string> foreign_data_dir_as_root() {
  if (::geteuid() != 0) return std::nullopt;
  auto data_dir = storage::resolve_data_dir();
  if (!data_dir) return std::nullopt;
  path at = *data_dir;
  struct stat st{};
  while (::stat(at.c_str(), &st) != 0) {
    if (at == at.parent_path()) return std::nullopt;
    at = at.parent_path();
  }
  if (st.st_uid == 0) return std::nullopt;
  return "the data folder " + data_dir->string() + " belongs to " + platform::account_text(st.st_uid) +
         "; run Brevanto as its owner, not as root (TUN asks for rights itself)";
}

}  // namespace

int run(std::span<const std::string> args) {
  // The helper is decided first: it never touches a display, the log or the store.
  if (auto status = run_core_helper(args)) return *status;

  auto options = parse_launch_options(args);
  if (!options) {
    std::fprintf(stderr, "[brevanto] %s\n", options.error().c_str());
    return 2;
  }
  if (auto refused = foreign_data_dir_as_root()) {
    std::fprintf(stderr, "[brevanto] %s\n", refused->c_str());
    return 1;
  }

  // Before any thread of ours exists: they all inherit the block, and a quit
  // signal that lands on a library's thread still only wakes the watcher.
  platform::catch_quit_signals();
  platform::ignore_broken_pipes();
  // Keeps a core's orphaned children reachable for the stop of its group.
  (void)platform::become_child_subreaper();
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    append_app_log(LogLevel::Warn, "app", "cannot raise the open file limit: " + raised.error());
  }

  auto shell = make_desktop_shell(*options);
  TaskRuntime tasks;
  AppHandle app(*shell, tasks);
  set_global_app_handle(&app);

  AddressLine address;
  Running running;
  // Let go of once the loop, the tasks and the log are done with the data
  // directory, so no other copy takes it while this one may still write.
  std::optional<platform::DataDirOwner> owner;
  if (auto data_dir = storage::resolve_data_dir(); data_dir && create_or_repair_private_dir(*data_dir)) {
    platform::DataDirClaimRequest claim_request{
        .data_dir = *data_dir,
        .socket_dirs = instance_socket_dirs(*data_dir),
        .key = instance_key(*data_dir),
        .self = {options->args, std::filesystem::current_path().string()},
        .on_launch =
            [&app](platform::SecondLaunch l) {
              // A headless launch only asked for the address: the window stays as it is.
              if (asks_for_address(l.args)) return;
              app.shell().post([&app, l = std::move(l)] { on_second_instance(app, l); });
            },
        .reply = [&address](const platform::SecondLaunch& l) { return asks_for_address(l.args) ? address.get() : ""; }};
    auto claim = platform::claim_data_dir(claim_request);
    if (!claim) {
      // Nothing tells whether another copy runs: this one serves, but leaves
      // alone what a killed run may have left.
      append_app_log(LogLevel::Warn, "app", "cannot lock the data directory: " + claim.error());
    } else if (auto* handed = std::get_if<platform::HandedOver>(&*claim)) {
      // The running copy has this launch's arguments; a headless launch
      // prints the address it answered, as the first copy did.
      if (options->headless && !handed->reply.empty()) {
        std::printf("%s\n", handed->reply.c_str());
        std::fflush(stdout);
      }
      return 0;
    } else if (auto* elsewhere = std::get_if<platform::OwnedElsewhere>(&*claim)) {
      running.owned_elsewhere = "another copy (pid " + std::to_string(elsewhere->pid) + ") uses the data folder " +
                                data_dir->string() + " and cannot be reached: " + elsewhere->why;
    } else {
      owner = std::move(std::get<platform::DataDirOwner>(*claim));
      running.owns_data_dir = true;
      if (!owner->listener)
        append_app_log(LogLevel::Warn, "app", "single instance unavailable: " + owner->listen_error);
    }
  }

  platform::QuitSignalWatcher signals([&app](int signal) {
    app.shell().post([&app, signal] {
      // Without a state start-up has stopped: the dialog's exit status stands.
      if (!app.state()) return app.shell().request_exit(1);
      quit_from_window(app, platform::quit_signal_name(signal));
    });
  });

  const char* test_commands = std::getenv("BREVANTO_TEST_COMMANDS");
  commands::Dispatcher dispatcher(app, commands::command_table(),
                                  test_commands && std::string_view(test_commands) == "1"
                                      ? commands::test_command_table()
                                      : std::span<const commands::CommandEntry>{});

  setup_app(app, running, dispatcher, *options, address);
  const int status = app.shell().run([&app](platform::RunEvent& event) { on_run_event(app, event); });

  // The loop has ended: let running work finish briefly, then close the
  // page's connections and the instance socket.
  const bool tasks_ended = tasks.shutdown(k_task_shutdown_wait);
  // With the runtime down a pass under way ends at once: its fetches are refused.
  if (tasks_ended) stop_background_work();
  if (running.bridge) running.bridge->stop();
  app.set_event_sink(nullptr);
  if (running.fatal_dialog.joinable()) running.fatal_dialog.join();
  flush_app_log();
  owner.reset();
  if (!tasks_ended) {
    // A task still holds a thread; destroying what it uses would be worse
    // than leaving without destructors.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace brevanto::shell
