/*
 * Points the desktop proxy at our listener and gives the user's setting back later, even in
 * another run. SystemProxyController does the switching and remembers the user's setting in
 * memory; the ownership record holds the same setting on disk. The order of steps carries the
 * guarantee: set_owned_system_proxy writes the record before the desktop changes, and
 * release_owned_system_proxy removes it only after the desktop is given back.
 * clear_stale_owned_proxy uses a leftover record to undo what an earlier run left behind, after
 * checking that the desktop still points at us.
 */
#include "runtime/system_proxy_owner.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/port_text.hpp"
#include "log/app_log.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::ProxyEndpoint;
using platform::ProxySetting;

// Limit passed to read_file_limited for the record. A record that cannot be read is treated like
// one that cannot be decoded: its contents are not used.
constexpr std::uintmax_t k_record_max_bytes = 1024 * 1024;

// Only the endpoint's host is normalized here; the caller passes a host already trimmed and in
// lower case.
bool endpoint_is(const ProxyEndpoint& endpoint, std::string_view host, std::uint16_t port) {
  return ascii_lower(trim_ascii(endpoint.host)) == host && endpoint.port == port;
}

bool proxy_points_at(const ProxySetting& setting, std::string_view host, std::uint16_t port) {
  if (!setting.enabled) return false;
  const auto expected = ascii_lower(trim_ascii(host));
  bool any = false;
  for (const auto* endpoint : {&setting.http, &setting.https, &setting.socks}) {
    if (trim_ascii(endpoint->host).empty()) continue;
    if (!endpoint_is(*endpoint, expected, port)) return false;
    any = true;
  }
  return any;
}

AppError proxy_error(std::string text) { return AppError::core(std::move(text)); }

ordered_json endpoint_json(const ProxyEndpoint& e) { return ordered_json{{"host", e.host}, {"port", e.port}}; }

// Must stay in step with setting_from, which reads these keys back. Manual wins when both flags
// are set, as the mode holds a single word.
ordered_json setting_json(const ProxySetting& s) {
  return ordered_json{
      {"mode", s.enabled ? "manual" : s.automatic ? "auto" : "none"},
      {"http", endpoint_json(s.http)},
      {"https", endpoint_json(s.https)},
      {"socks", endpoint_json(s.socks)},
      {"ignore_hosts", s.bypass},
      {"autoconfig_url", s.autoconfig_url},
  };
}

// Rejects anything but a string host and a whole port from 0 to 65535. The keys are tested first
// because indexing a const JSON object with a missing key is undefined. A port of -1 or 80.5 is
// not an unsigned number, and 65536 fails the range test before the cast could wrap it to 0.
std::optional<ProxyEndpoint> endpoint_from(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("host") || !v.contains("port")) return std::nullopt;
  const auto& host = v["host"];
  const auto& port = v["port"];
  if (!host.is_string() || !port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) return std::nullopt;
  return ProxyEndpoint{host.get<std::string>(), static_cast<std::uint16_t>(port.get<std::uint64_t>())};
}

// Reads all or nothing: one bad part discards the whole setting, so a half-read proxy is never
// given back to the user. The mode and the three endpoints are required, while missing
// ignore_hosts and autoconfig_url count as empty. A mode other than "manual" or "auto" leaves both
// flags off, as "none" does.
std::optional<ProxySetting> setting_from(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ProxySetting s;
  const auto mode = v.value("mode", nlohmann::json());
  if (!mode.is_string()) return std::nullopt;
  s.enabled = mode == "manual";
  s.automatic = mode == "auto";
  for (auto [key, target] : {std::pair{"http", &s.http}, {"https", &s.https}, {"socks", &s.socks}}) {
    auto endpoint = endpoint_from(v.value(key, nlohmann::json()));
    if (!endpoint) return std::nullopt;
    *target = *endpoint;
  }
  const auto hosts = v.value("ignore_hosts", nlohmann::json::array());
  if (!hosts.is_array()) return std::nullopt;
  for (const auto& h : hosts) {
    if (!h.is_string()) return std::nullopt;
    s.bypass.push_back(h.get<std::string>());
  }
  const auto url = v.value("autoconfig_url", nlohmann::json(""));
  if (!url.is_string()) return std::nullopt;
  s.autoconfig_url = url.get<std::string>();
  return s;
}

}  // namespace

std::vector<std::string> system_proxy_bypass() {
  return {"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.0.0/16", "::1"};
}

SystemProxyController::SystemProxyController()
    : SystemProxyController([] { return platform::make_desktop_system_proxy(); }) {}

SystemProxyController::SystemProxyController(Backend backend) : make_backend_(std::move(backend)) {}

// Makes the backend at first use and keeps it. A failure is not remembered, so the next call tries
// again. The controller still owns the object behind the returned pointer.
std::expected<platform::SystemProxy*, AppError> SystemProxyController::backend() {
  if (!backend_) {
    auto made = make_backend_();
    if (!made) return std::unexpected(proxy_error(made.error()));
    backend_ = std::move(*made);
  }
  return backend_.get();
}

// Reads the desktop, settles what to remember, lets the callback object, and only then writes.
// Setting the same address twice keeps the setting remembered the first time, since the second
// read finds our own proxy.
std::expected<std::string, AppError> SystemProxyController::set(std::string_view host, std::uint16_t port,
                                                                const BeforeChange& before_change) {
  auto proxy = backend();
  if (!proxy) return std::unexpected(proxy.error());
  auto current = (*proxy)->read();
  if (!current) return std::unexpected(proxy_error(current.error()));
  // A proxy that already points at us (a restart) is not the user's own.
  auto previous = previous_;
  if (!proxy_points_at(*current, host, port)) previous = *current;
  if (before_change) {
    if (auto ready = before_change(previous); !ready) return std::unexpected(ready.error());
  }
  // Remembered only once the callback has agreed, but before the write, so that a write that fails
  // can still be undone with restore.
  previous_ = std::move(previous);
  const std::string server = join_host_port(host, port);
  ProxySetting ours;
  ours.enabled = true;
  ours.http = ours.https = ours.socks = ProxyEndpoint{std::string(host), port};
  ours.bypass = system_proxy_bypass();
  // The user's autoconfig address is carried over, because disable may later only clear the flags
  // of the setting it finds on the desktop and would not bring a lost address back.
  ours.autoconfig_url = current->autoconfig_url;
  if (auto written = (*proxy)->write(ours); !written) return std::unexpected(proxy_error(written.error()));
  return server;
}

std::expected<void, AppError> SystemProxyController::disable(const std::optional<std::string>&) {
  auto proxy = backend();
  if (!proxy) return std::unexpected(proxy.error());
  // A remembered setting that was off is not written back here: the current setting is read and
  // just its two flags are cleared. That is the difference from restore, which writes whatever was
  // remembered.
  if (previous_ && (previous_->enabled || previous_->automatic)) {
    if (auto written = (*proxy)->write(*previous_); !written) return std::unexpected(proxy_error(written.error()));
  } else {
    auto current = (*proxy)->read();
    if (!current) return std::unexpected(proxy_error(current.error()));
    current->enabled = false;
    current->automatic = false;
    if (auto written = (*proxy)->write(*current); !written) return std::unexpected(proxy_error(written.error()));
  }
  // Forgotten only after a successful write, so a failed call can be repeated with the user's
  // setting still at hand.
  previous_.reset();
  return {};
}

std::expected<void, AppError> SystemProxyController::restore() {
  if (!previous_) return disable(std::nullopt);
  auto proxy = backend();
  if (!proxy) return std::unexpected(proxy.error());
  if (auto written = (*proxy)->write(*previous_); !written) return std::unexpected(proxy_error(written.error()));
  previous_.reset();
  return {};
}

// The answer has two levels: an error when the desktop cannot be read, and an empty optional when
// it can but does not point at host:port. Callers must test both.
std::expected<std::optional<std::string>, AppError> SystemProxyController::read(std::string_view host,
                                                                                std::uint16_t port) {
  auto proxy = backend();
  if (!proxy) return std::unexpected(proxy.error());
  auto current = (*proxy)->read();
  if (!current) return std::unexpected(proxy_error(current.error()));
  if (!proxy_points_at(*current, host, port)) return std::optional<std::string>();
  return std::optional<std::string>(join_host_port(trim_ascii(host), port));
}

fs::path proxy_ownership_path(const fs::path& root) { return root / "data" / "system-proxy-owner.json"; }

std::expected<void, AppError> record_proxy_ownership(const fs::path& root, std::string_view host,
                                                     std::uint16_t port, const std::optional<ProxySetting>& previous,
                                                     const Clock& clock) {
  const auto path = proxy_ownership_path(root);
  if (auto made = create_or_repair_private_dir(path.parent_path()); !made) {
    return std::unexpected(AppError::io(made.error()));
  }
  // A clock before 1970 is clamped to 0, as a negative time would turn into a huge unsigned
  // number.
  ordered_json record{
      {"host", host},
      {"port", port},
      {"pid", static_cast<std::uint32_t>(::getpid())},
      {"updated_at", static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_secs(), 0))},
  };
  if (previous) record["previous"] = setting_json(*previous);
  std::string text;
  // dump throws on text that is not valid UTF-8, which a host or bypass entry taken from the
  // desktop could hold. It is turned into an error here so that nothing is thrown at the caller.
  try {
    text = record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::storage(std::string("serialize proxy ownership: ") + e.what()));
  }
  if (auto written = write_file_atomic(path, text); !written) return std::unexpected(AppError::io(written.error()));
  return {};
}

std::expected<void, AppError> remove_proxy_ownership(const fs::path& root) {
  std::error_code ec;
  fs::remove(proxy_ownership_path(root), ec);
  // A path that does not exist is the wanted end state, so it is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(app_error_from_io(ec));
  return {};
}

std::expected<ProxyOwnership, std::string> read_proxy_ownership(std::string_view bytes) {
  // Parsing runs with exceptions off, so bad input comes back as a discarded value and not as a
  // throw.
  auto v = nlohmann::json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("not a JSON object"));
  // Checks type and upper bound before a value is handed out, so the narrowing casts to 16 and 32
  // bits below cannot lose digits.
  auto unsigned_at = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto host = v.find("host");
  const auto port = unsigned_at("port", 65535);
  const auto pid = unsigned_at("pid", 0xFFFFFFFFull);
  const auto updated = unsigned_at("updated_at", ~0ull);
  if (host == v.end() || !host->is_string() || !port || !pid || !updated) {
    return std::unexpected(std::string("missing or mistyped ownership field"));
  }
  ProxyOwnership record{host->get<std::string>(), static_cast<std::uint16_t>(*port), static_cast<std::uint32_t>(*pid),
                        *updated, std::nullopt};
  if (auto prev = v.find("previous"); prev != v.end()) record.previous = setting_from(*prev);
  return record;
}

void note_proxy_ownership(const fs::path& root, std::uint16_t port, const SystemProxyController& controller) {
  auto recorded = record_proxy_ownership(root, "127.0.0.1", port, controller.previous_setting());
  if (!recorded) {
    append_app_log(LogLevel::Error, "system_proxy", "record ownership failed: " + format_app_error(recorded.error()));
  }
}

std::expected<std::string, AppError> set_owned_system_proxy(const fs::path& root, std::uint16_t port,
                                                            SystemProxyController& controller) {
  // Matters when the desktop still points at this address from an earlier run: set then keeps the
  // adopted setting. If the desktop shows anything else, set remembers that instead, so an
  // outdated record does not win over the user's present choice.
  if (!controller.previous_setting()) {
    if (auto bytes = read_file_limited(proxy_ownership_path(root), k_record_max_bytes)) {
      if (auto record = read_proxy_ownership(*bytes); record && record->previous) {
        controller.adopt_previous_setting(record->previous);
      }
    }
  }
  // The record takes the setting from the callback's argument, because the controller's own
  // previous_setting() is updated only after the callback returns.
  return controller.set("127.0.0.1", port, [&](const std::optional<ProxySetting>& previous) {
    auto recorded = record_proxy_ownership(root, "127.0.0.1", port, previous);
    if (!recorded) {
      return std::expected<void, AppError>(std::unexpected(AppError::core(
          "desktop proxy left unchanged: cannot record ownership: " + format_app_error(recorded.error()))));
    }
    return std::expected<void, AppError>();
  });
}

std::expected<void, AppError> release_owned_system_proxy(const fs::path& root, SystemProxyController& controller,
                                                         GiveBack how) {
  // The desktop goes first. If that fails, the record stays on disk with the user's setting, and
  // clear_stale_owned_proxy can use it later.
  if (auto off = how == GiveBack::AsFound ? controller.restore() : controller.disable(std::nullopt); !off) return off;
  if (auto removed = remove_proxy_ownership(root); !removed) {
    append_app_log(LogLevel::Warn, "system_proxy", "ownership record removal failed: " + removed.error().message());
  }
  return {};
}

// Works out which address would be ours, asks the desktop whether it points there, and switches it
// off only if so. A true answer means that the desktop was changed.
std::expected<bool, AppError> clear_stale_owned_proxy(const fs::path& root, std::uint16_t mixed_port,
                                                      SystemProxyController& controller) {
  const auto path = proxy_ownership_path(root);
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  std::optional<ProxyOwnership> record;
  if (existed) {
    if (auto bytes = read_file_limited(path, k_record_max_bytes)) {
      if (auto decoded = read_proxy_ownership(*bytes)) record = std::move(*decoded);
    }
  }

  // Nothing can point at us where there is no setting to point; failing here
  // would only put an error line in every start and exit of such a session.
  if (!existed && !controller.available()) return false;

  // The record's own port is used, not the present one: with 7890 recorded and mixed_port now
  // 7891, the desktop is compared with 7890. A record naming a host that is not local gives no
  // candidate, so the desktop is left alone and just the record goes.
  std::optional<std::pair<std::string, std::uint16_t>> candidate;
  if (!record) {
    // A proxy at our own listener is ours even without a record.
    candidate.emplace("127.0.0.1", mixed_port);
  } else if (record->host == "127.0.0.1" || equals_ignore_ascii_case(record->host, "localhost")) {
    candidate.emplace(record->host, record->port);
  }

  if (candidate) {
    auto current = controller.read(candidate->first, candidate->second);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      // Adopted only now that the desktop is known to point at us, so that disable gives back the
      // user's setting from the record.
      if (record && record->previous) controller.adopt_previous_setting(record->previous);
      if (auto off = controller.disable(*current); !off) return std::unexpected(off.error());
      // Removed after the switch, so an error from disable keeps the record for another try. An
      // error here is returned although the proxy is already off.
      if (auto removed = remove_proxy_ownership(root); !removed) return std::unexpected(removed.error());
      return true;
    }
  }
  // Reached when the desktop does not point at us: the record, readable or not, no longer
  // describes it and is dropped.
  if (existed) {
    if (auto removed = remove_proxy_ownership(root); !removed) return std::unexpected(removed.error());
  }
  return false;
}

}  // namespace brevanto::runtime
