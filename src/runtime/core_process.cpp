#include "runtime/core_process.hpp"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "log/app_log.hpp"
#include "log/app_log_files.hpp"
#include "platform/capabilities.hpp"
#include "platform/captured_run.hpp"
#include "platform/port_owners.hpp"
#include "platform/private_paths.hpp"
#include "runtime/core_commands.hpp"
#include "runtime/core_groups.hpp"
#include "runtime/core_log.hpp"

namespace brevanto::runtime {

// The child and the writer its two output threads share. The threads hold
// the writer themselves, so they may outlive the record: they end when the
// group's last holder of the pipes is gone.
struct CoreChild {
  // Exactly one of these: our own child, or the helper that runs the core.
  std::unique_ptr<platform::ChildProcess> process;
  std::unique_ptr<platform::ElevatedCore> elevated;
  std::shared_ptr<CoreLogWriter> writer;
  // Output threads still copying; an exit is diagnosed from the log only
  // once they have written the core's last words (or a short wait passed).
  struct Copying {
    std::mutex mutex;
    std::condition_variable done;
    int threads = 0;
  };
  std::shared_ptr<Copying> copying = std::make_shared<Copying>();

  bool present() const { return process || elevated; }
  std::expected<std::optional<platform::ExitStatus>, std::string> try_wait() {
    return process ? process->try_wait() : elevated->try_wait();
  }

  void wait_output_copied(std::chrono::milliseconds limit) {
    std::unique_lock lock(copying->mutex);
    copying->done.wait_for(lock, limit, [&] { return copying->threads == 0; });
  }
};

// Where exit reports go, shared by the manager and every run it follows: a
// run's end may come from the exit watch's thread at any moment, and once
// set_exit_listener returns the listener it replaced is never called again.
struct CoreExitReports {
  std::mutex mutex;
  CoreExitListener listener;

  void send(const CoreExit& exit) {
    std::lock_guard lock(mutex);
    if (listener) listener(exit);
  }
};

// One run of a core, as the manager and the exit watch see it. The three
// facts are set in any order, each under the mutex, and whichever completes
// "served, ended, not asked" sends the one report.
struct CoreRunWatch {
  std::mutex mutex;
  CoreExit exit;
  bool serving = false;  // the start that made it succeeded
  bool asked = false;    // the program stopped it, or settled its end with a stop
  bool ended = false;
  bool reported = false;
  std::shared_ptr<CoreExitReports> reports;

  void set(bool CoreRunWatch::*fact) {
    bool report = false;
    {
      std::lock_guard lock(mutex);
      this->*fact = true;
      report = serving && ended && !asked && !reported;
      if (report) reported = true;
    }
    if (report && reports) reports->send(exit);
  }
  bool ended_by_itself() {
    std::lock_guard lock(mutex);
    return serving && ended && !asked;
  }
};

namespace {

constexpr std::size_t k_log_tail_bytes = 262144;
// How long an ended core's output may take to reach its log. Bounded, since a
// grandchild that kept the pipe open would otherwise hold the runtime lock.
constexpr std::chrono::milliseconds k_output_drain_wait{500};

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string display(CoreKind kind) { return std::string(core_kind_display_name(kind)); }

void release_child(CoreProcess& core) {
  core.child.reset();
  core.pid.reset();
  core.elevated_pid.reset();
  core.mode = CoreProcessMode::None;
}

// Copies one output pipe into the core log on a thread of its own, counted
// so that an exit is diagnosed only once the last words are written.
void forward_output(CoreChild& held, platform::UniqueFd pipe) {
  if (!pipe) return;
  {
    std::lock_guard lock(held.copying->mutex);
    ++held.copying->threads;
  }
  std::thread([fd = std::move(pipe), writer = held.writer, copying = held.copying]() mutable {
    forward_core_output(std::move(fd), *writer);
    std::lock_guard lock(copying->mutex);
    --copying->threads;
    copying->done.notify_all();
  }).detach();
}

std::shared_ptr<const CredentialMask> credentials_of(const CoreStartRequest& request) {
  if (request.credentials) return request.credentials;
  return std::make_shared<const CredentialMask>(request.secrets);
}

// The ports a start frees, in order and without duplicates.
std::vector<std::uint16_t> start_ports(const CoreStartRequest& request) {
  std::vector<std::uint16_t> ports;
  auto add = [&](std::uint16_t port) {
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  };
  add(request.listen_port);
  if (request.controller_port) add(*request.controller_port);
  for (auto port : request.extra_ports) add(port);
  return ports;
}

// A program run as root runs its cores as root, with all of root's rights:
// never from a folder another account owns or may write, whose files that
// account could have put there (a root shell that kept a user's HOME finds
// the user's data folder). What does not exist is left to the start to
// report.
std::optional<std::string> refused_as_root(const CoreStartRequest& request) {
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  const auto data_dir = request.data_dir.empty() ? request.log_dir.parent_path() : request.data_dir;
  if (const auto real = std::filesystem::canonical(data_dir, ec); !ec) {
    if (auto problem = platform::not_private_to(real, 0))
      return "refused to run " + display(request.kind) + " as root from the data folder " + data_dir.string() + ": " +
             *problem + "; run Brevanto as the folder's owner (TUN asks for rights itself)";
  }
  return platform::refused_as_root(request.exe);
}

// Who holds a port a start needs, and which setting to change when the user
// chose it; none when the holder is gone by now.
std::optional<std::string> port_taken_text(std::uint16_t port, const CoreStartRequest& request) {
  const auto holder = platform::port_holder(port);
  if (!holder) return std::nullopt;
  auto text = "port in use: " + platform::port_holder_text(port, *holder);
  for (const auto& [chosen, setting] : request.port_settings)
    if (chosen == port) return text + "; choose another " + setting + " port in Settings › Ports";
  return text;
}

// What the user reads for a core that ended: its last failure line, else
// what the exit was, explained where they can act.
std::string exit_diagnosis(const CoreProcess& core, const Clock& clock, std::string fallback) {
  std::string detail = std::move(fallback);
  if (auto path = core_log_path(core, clock)) {
    if (auto line = last_core_failure_line(*path); line && !line->empty()) detail = *line;
  }
  return diagnose_core_failure(strip_ansi(detail));
}

}  // namespace

CoreProcessManager::CoreProcessManager(std::shared_ptr<platform::ProcessLauncher> launcher,
                                       std::vector<std::filesystem::path> bin_dirs, const Clock& clock,
                                       CoreProcessTimings timings)
    : launcher_(std::move(launcher)),
      bin_dirs_(std::move(bin_dirs)),
      clock_(clock),
      timings_(timings),
      exit_reports_(std::make_shared<CoreExitReports>()) {}

void CoreProcessManager::set_exit_listener(CoreExitListener listener) {
  std::lock_guard lock(exit_reports_->mutex);
  exit_reports_->listener = std::move(listener);
}

void CoreProcessManager::follow_run(CoreProcess& core, const CoreStartRequest& request,
                                    platform::UniqueFd exit_notice) {
  auto run = std::make_shared<CoreRunWatch>();
  run->exit = {.kind = request.kind, .sidecar = request.sidecar};
  run->reports = exit_reports_;
  core.run = run;
  // Without the watch an end is still seen, later: the watchdog's look
  // polls the process (poll_core_exit), and that reports it the same way.
  const auto unwatched = [&](const std::string& why) {
    append_app_log(LogLevel::Warn, "core",
                   "the end of " + display(request.kind) + " is noticed only by looking at it: " + why);
  };
  if (!follow_exits_) return unwatched("exit watch switched off");
  if (exit_watch_ && exit_watch_->ended()) {
    // Its thread ended on an error: the runs it followed are polled, the
    // next ones get a watch of their own.
    append_app_log(LogLevel::Warn, "core", "exit watch ended; starting a new one");
    exit_watch_.reset();
  }
  if (!exit_watch_) {
    auto started = platform::ExitWatch::start();
    if (!started) return unwatched(started.error());
    exit_watch_ = std::move(*started);
  }
  // Only the run is held: the watch may outlive this record's core.
  if (auto watched = exit_watch_->watch(std::move(exit_notice), [run] { run->set(&CoreRunWatch::ended); });
      !watched)
    unwatched(watched.error());
}

void CoreProcessManager::stop_following_exits() {
  follow_exits_ = false;
  if (exit_watch_) exit_watch_->end();
}

std::expected<void, AppError> CoreProcessManager::start_core_process(CoreProcess& core,
                                                                     const CoreStartRequest& request) {
  poll_core_exit(core);
  if (core.state == CoreState::Starting || core.state == CoreState::Running) return {};
  (void)stop_core_process(core);

  auto ports = start_ports(request);
  for (auto port : ports) {
    // A port another program listens on, of this user or another, is left
    // to it, and the start fails naming the holder. The core's own bind is
    // not the judge: some cores share a port with an earlier listener
    // (SO_REUSEPORT), and the kernel then hands that program part of the
    // user's connections.
    if (platform::free_port_from_own_cores(port, bin_dirs_, timings_.free_port_wait).free) continue;
    if (auto taken = port_taken_text(port, request)) return std::unexpected(AppError::core(*taken));
  }
  core.listen_ports = ports;

  const bool elevate = request.elevated && (elevation_.needed ? elevation_.needed() : !platform::has_network_admin());
  if (!elevate)
    if (auto refused = refused_as_root(request)) return std::unexpected(AppError::core(*refused));
  // Xray started through the helper is not checked first.
  if (!(elevate && request.kind == CoreKind::Xray)) {
    if (auto checked = check_core_config(request.kind, request.exe, request.config); !checked) return checked;
  }

  std::error_code ec;
  std::filesystem::create_directories(request.log_dir, ec);
  if (ec) return std::unexpected(AppError::core("create log dir: " + ec.message()));
  const auto source = core_log_source_name(request.kind);
  auto log_path = log_file_path(request.log_dir, source, clock_);
  if (auto pruned = prune_log_files(request.log_dir, clock_); !pruned) {
    return std::unexpected(AppError::core("clean logs: " + pruned.error().message()));
  }
  auto opened = open_core_log_for_append(log_path);
  if (!opened) return std::unexpected(AppError::core("open log: " + opened.error()));
  std::fclose(*opened);

  release_child(core);
  core.state = CoreState::Starting;
  core.last_error.reset();
  core.log_path = log_path;
  core.log_dir = request.log_dir;
  core.config_path = request.config;
  core.exe_path = request.exe;
  core.kind = request.kind;
  core.elevated_pid.reset();

  if (elevate) return start_core_elevated(core, request);

  auto args = core_command_line(request.kind, request.config);
  append_app_log(LogLevel::Info, "core",
                 "starting " + display(request.kind) + ": " + platform::command_line_text(request.exe, args));
  platform::SpawnRequest spawn{.exe = request.exe, .args = std::move(args)};
  if (request.config.has_parent_path()) spawn.cwd = request.config.parent_path();
  spawn.extra_env = xray_environment(request.kind, request.exe.parent_path());
  if (::geteuid() == 0) {
    // A core run with root's rights gets what the helper gives one: nothing
    // of the caller's environment (LD_PRELOAD, LD_LIBRARY_PATH, PATH), which
    // a `sudo -E` keeps.
    const auto root = platform::account_run_as(0, {});
    spawn.inherit_env = false;
    spawn.extra_env = fixed_core_environment(root ? root->home : "/root", root ? root->name : "root", request.kind,
                                             request.exe.parent_path());
  }
  auto child = launcher_->spawn(spawn);
  if (!child) {
    auto text = "spawn " + display(request.kind) + " failed: " + child.error();
    append_app_log(LogLevel::Error, "core", text);
    core.state = CoreState::Error;
    core.last_error = child.error();
    return std::unexpected(AppError::core(text));
  }
  if (auto warning = (*child)->tie_warning()) {
    append_app_log(LogLevel::Warn, "core", "core not tied to the program (orphan possible on crash): " + *warning);
  }

  auto held = std::make_shared<CoreChild>();
  held->writer = std::make_shared<CoreLogWriter>(request.log_dir, std::string(source), clock_, credentials_of(request));
  forward_output(*held, (*child)->take_stdout());
  forward_output(*held, (*child)->take_stderr());
  core.pid = static_cast<std::uint32_t>((*child)->pid());
  if (group_record_dir_) note_core_group(*group_record_dir_, (*child)->pid());
  follow_run(core, request, (*child)->exit_notice());
  held->process = std::move(*child);
  core.child = std::move(held);
  core.mode = CoreProcessMode::Child;
  return wait_core_ready(core, request.listen_port);
}

std::expected<void, AppError> CoreProcessManager::start_core_elevated(CoreProcess& core,
                                                                      const CoreStartRequest& request) {
  auto args = core_command_line(request.kind, request.config);
  append_app_log(LogLevel::Info, "core",
                 "starting " + display(request.kind) + " (elevated): " + platform::command_line_text(request.exe, args));
  auto fail = [&](std::string text) {
    auto error = AppError::core(std::move(text));
    append_app_log(LogLevel::Error, "core", display(request.kind) + " elevated start failed: " + error.text);
    core.state = CoreState::Error;
    core.last_error = format_app_error(error);
    return std::unexpected(std::move(error));
  };
  if (!elevation_.elevator) return fail("no way to start a core with administrator rights here");
  auto program = elevation_.program;
  if (program.empty()) {
    auto self = platform::current_executable();
    if (!self) return fail("resolve log helper: " + self.error());
    program = *self;
  }
  if (!core.log_dir) return fail("log directory missing");

  // The password dialog may stay open a long while; the runtime lock stays
  // held meanwhile, as for any start.
  const auto data_dir = request.data_dir.empty() ? core.log_dir->parent_path() : request.data_dir;
  auto started = elevation_.elevator->start({program, request.exe, request.config, *core.log_dir, data_dir},
                                            elevation_.answer_limit);
  if (!started) return fail(started.error());

  auto held = std::make_shared<CoreChild>();
  held->writer = std::make_shared<CoreLogWriter>(*core.log_dir, std::string(core_log_source_name(request.kind)), clock_,
                                                 credentials_of(request));
  // The helper streams the core's lines back; its own complaints go to the
  // same log.
  forward_output(*held, (*started)->take_output());
  forward_output(*held, (*started)->take_errors());
  core.elevated_pid = static_cast<std::uint32_t>((*started)->helper_pid());
  if ((*started)->core_pid() > 0) core.pid = static_cast<std::uint32_t>((*started)->core_pid());
  follow_run(core, request, (*started)->exit_notice());
  held->elevated = std::move(*started);
  core.child = std::move(held);
  core.mode = CoreProcessMode::Elevated;
  return wait_core_ready(core, request.listen_port);
}

std::expected<void, AppError> CoreProcessManager::check_core_config(CoreKind kind, const std::filesystem::path& exe,
                                                                    const std::filesystem::path& config) {
  // Bounded: the check runs under the runtime lock, and a core that hangs on
  // its own configuration must not freeze every other command.
  auto run = platform::run_captured(exe, core_check_command_line(kind, config), timings_.check_limit);
  if (!run) return std::unexpected(AppError::core("check spawn failed: " + run.error()));
  if (!run->timed_out && run->exit_code == 0) return {};

  auto details = trim(strip_ansi(trim(run->err)));
  auto out = trim(strip_ansi(trim(run->out)));
  if (!out.empty()) {
    if (!details.empty()) details += '\n';
    details += out;
  }
  std::string status = run->timed_out         ? std::string("timed out")
                       : run->exit_code < 0   ? std::string("ended by a signal")
                                              : platform::ExitStatus{.code = run->exit_code}.text();
  if (details.empty()) details = "exit status " + status;
  auto text = display(kind) + " check failed (" + status + ")\nconfig: " + config.string() + "\nbinary: " +
                   exe.string() + "\n" + details;
  append_app_log(LogLevel::Error, "core", text);
  return std::unexpected(AppError::core(text));
}

std::expected<void, AppError> CoreProcessManager::wait_core_ready(CoreProcess& core, std::uint16_t port) {
  auto alive = [&] { return core.mode != CoreProcessMode::None && core.child && core.child->present(); };
  for (int attempt = 0; attempt < timings_.ready_attempts; ++attempt) {
    std::this_thread::sleep_for(timings_.ready_step);
    poll_core_exit(core);
    if (!alive()) return std::unexpected(fail_core_start(core));
    if (port != 0 && !platform::loopback_port_free(port)) break;
  }
  poll_core_exit(core);
  if (!alive()) return std::unexpected(fail_core_start(core));
  core.state = CoreState::Running;
  return {};
}

AppError CoreProcessManager::fail_core_start(CoreProcess& core) {
  auto detail = core.last_error.value_or("process exited immediately");
  append_app_log(LogLevel::Error, "core", display(core.kind) + " failed to start: " + detail);
  core.state = CoreState::Error;
  core.mode = CoreProcessMode::None;
  return AppError::core(diagnose_core_failure(detail));
}

void CoreProcessManager::poll_core_exit(CoreProcess& core) {
  if (!core.child || !core.child->present()) return;
  auto ended = core.child->try_wait();
  if (!ended) {
    release_child(core);
    core.state = CoreState::Error;
    core.last_error = ended.error();
    return;
  }
  if (!*ended) return;
  // Seen here before the watch, perhaps: the run has ended either way.
  if (core.run) core.run->set(&CoreRunWatch::ended);
  core.child->wait_output_copied(k_output_drain_wait);
  release_core(core);
  if (core.state == CoreState::Stopping || core.state == CoreState::Stopped) {
    core.state = CoreState::Stopped;
    return;
  }
  const auto status = (*ended)->text();
  append_app_log(LogLevel::Warn, "core", display(core.kind) + " exited unexpectedly (" + status + ")");
  core.state = CoreState::Error;
  core.last_error = exit_diagnosis(core, clock_, display(core.kind) + " exited: " + status);
}

std::expected<void, AppError> CoreProcessManager::stop_core_process(CoreProcess& core) {
  // Asked before anything is signalled: this end, or one that came a moment
  // ago and is not restarted yet, is the program's own.
  if (core.run) core.run->set(&CoreRunWatch::asked);
  poll_core_exit(core);
  if (!core.child || !core.child->present()) {
    core.mode = CoreProcessMode::None;
    core.state = CoreState::Stopped;
    return {};
  }
  auto held = std::move(core.child);
  core.state = CoreState::Stopping;
  // An elevated core stops when its helper's control pipe closes; a helper
  // of another user cannot be signalled, hence only the bounded wait.
  auto stopped = held->process ? held->process->stop(timings_.stop_grace, timings_.stop_limit)
                               : held->elevated->stop(timings_.stop_limit);
  // A core that would not go keeps its entry: should the program die before
  // the reaper ends it, the next start still finds it.
  if (stopped && held->process && group_record_dir_) forget_core_group(*group_record_dir_, held->process->pid());
  release_child(core);
  if (!stopped) {
    // The process layer keeps reaping it in the background; the user learns
    // that a core may still hold its ports.
    append_app_log(LogLevel::Error, "core", "stop " + display(core.kind) + ": " + stopped.error());
    core.state = CoreState::Error;
    core.last_error = stopped.error();
    return std::unexpected(AppError::core(stopped.error()));
  }
  core.state = CoreState::Stopped;
  core.last_error.reset();
  return {};
}

void CoreProcessManager::release_core(CoreProcess& core) {
  if (group_record_dir_ && core.child && core.child->process)
    forget_core_group(*group_record_dir_, core.child->process->pid());
  release_child(core);
}

void CoreProcessManager::discard_core_process(CoreProcess& core) {
  (void)stop_core_process(core);
  release_child(core);
  core.state = CoreState::Stopped;
  core.elevated_pid.reset();
  core.last_error.reset();
}

std::optional<std::uint64_t> CoreProcessManager::resident_bytes(std::uint32_t pid) {
  return platform::resident_memory_bytes(static_cast<pid_t>(pid));
}

void CoreProcessManager::wait_ports_released(CoreProcess& core) {
  auto ports = std::exchange(core.listen_ports, {});
  const auto deadline = std::chrono::steady_clock::now() + timings_.ports_released_wait;
  for (auto port : ports) {
    while (!platform::loopback_port_free(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::unique_ptr<CoreProcessManager> make_core_process_manager(std::vector<std::filesystem::path> bin_dirs,
                                                              std::optional<std::filesystem::path> data_dir) {
  std::shared_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  auto manager = std::make_unique<CoreProcessManager>(launcher, std::move(bin_dirs));
  if (data_dir) manager->set_group_record(std::move(*data_dir));
  // The elevator keeps the launcher it spawns through alive with it.
  auto pkexec = platform::make_pkexec_elevator(*launcher);
  manager->set_elevation(
      {.elevator = std::shared_ptr<platform::Elevator>(pkexec.release(), [launcher](platform::Elevator* e) { delete e; })});
  return manager;
}

std::optional<std::filesystem::path> core_log_path(const CoreProcess& core, const Clock& clock) {
  if (core.log_dir) {
    auto current = log_file_path(*core.log_dir, core_log_source_name(core.kind), clock);
    std::error_code ec;
    if (std::filesystem::exists(current, ec)) return current;
  }
  return core.log_path;
}

std::optional<CoreLogTail> read_core_log_tail(const CoreProcess& core, std::size_t max_lines, const Clock& clock) {
  auto path = core_log_path(core, clock);
  if (!path) return std::nullopt;
  CoreLogTail tail{.path = *path};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return tail;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (!in) return tail;
  const auto start = size > k_log_tail_bytes ? size - k_log_tail_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text(size - start, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) return tail;

  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto end = text.find('\n', from);
    if (end == std::string::npos) {
      if (from < text.size()) lines.push_back(text.substr(from));
      break;
    }
    auto line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    from = end + 1;
  }
  // A read that began inside the file may have begun inside a line.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  tail.lines = std::move(lines);
  return tail;
}

std::expected<void, AppError> truncate_core_log(const CoreProcess& core, const Clock& clock) {
  auto path = core_log_path(core, clock);
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return {};
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(AppError::core("clear core log " + path->string() + ": " +
                                                      std::generic_category().message(errno)));
  }
  return {};
}

CoreProcessManager* process_manager_of(CoreRuntime& runtime) {
  return dynamic_cast<CoreProcessManager*>(runtime.processes.get());
}

void note_cores_serving(CoreRuntime& runtime) {
  if (runtime.core.run) runtime.core.run->set(&CoreRunWatch::serving);
  for (auto& sidecar : runtime.sidecars)
    if (sidecar.process.run && sidecar.process.state == CoreState::Running)
      sidecar.process.run->set(&CoreRunWatch::serving);
}

bool main_core_ended_by_itself(CoreRuntime& runtime) {
  runtime.processes->poll_core_exit(runtime.core);
  return runtime.core.state != CoreState::Running && runtime.core.run && runtime.core.run->ended_by_itself();
}

}  // namespace brevanto::runtime
