// The desktop proxy as the runtime switches it: pointed at our own listener
// while the core serves, and given back afterwards. The ownership record
// (data/system-proxy-owner.json) says that the desktop proxy points at us and
// what the user had before, so a later run (after a crash or a failed exit)
// can clear a proxy we left behind and restore the user's own, without ever
// touching a proxy someone else configured.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::runtime {

// Hosts that never go through our proxy: loopback and the private networks.
std::vector<std::string> system_proxy_bypass();

// Switches the desktop proxy. Failures are core errors ("core error: …").
// Used under the runtime lock only.
class SystemProxyController {
 public:
  using Backend = std::function<std::expected<std::unique_ptr<platform::SystemProxy>, std::string>()>;
  // The desktop's setting, found at first use.
  SystemProxyController();
  explicit SystemProxyController(Backend backend);

  // Called once `set` has read the desktop and knows the user's setting it
  // will remember, before anything changes. An error leaves the desktop and
  // the remembered setting as they were, and `set` answers it.
  using BeforeChange = std::function<std::expected<void, AppError>(const std::optional<platform::ProxySetting>&)>;

  // Points the proxy at host:port and answers the server text ("host:port").
  // The user's own setting found in its place is remembered for `disable`.
  std::expected<std::string, AppError> set(std::string_view host, std::uint16_t port,
                                           const BeforeChange& before_change = {});
  // Gives the user's setting back when they had a proxy of their own on,
  // else switches the proxy off (keeping its hosts and bypass list).
  std::expected<void, AppError> disable(const std::optional<std::string>& previous);
  // Takes back a set that is not kept: the user's setting as the set found
  // it goes back whole, its hosts and bypass list too; with nothing
  // remembered, as disable.
  std::expected<void, AppError> restore();
  // The server text when the proxy is on and every proxy it names is
  // host:port (host compared trimmed and without regard to ASCII case).
  std::expected<std::optional<std::string>, AppError> read(std::string_view host, std::uint16_t port);

  // Whether this session has a desktop proxy setting we can work on; usable()
  // answers the error a set would meet when it has none.
  bool available() { return backend().has_value(); }
  std::expected<void, AppError> usable() {
    if (auto proxy = backend(); !proxy) return std::unexpected(proxy.error());
    return {};
  }

  // What `disable` will give back: the user's setting before our first set.
  const std::optional<platform::ProxySetting>& previous_setting() const { return previous_; }
  // A controller on the same desktop setting that remembers nothing yet.
  SystemProxyController fresh() const { return SystemProxyController(make_backend_); }
  // Takes over a remembered setting (from an ownership record) for `disable`.
  void adopt_previous_setting(std::optional<platform::ProxySetting> previous) { previous_ = std::move(previous); }

 private:
  std::expected<platform::SystemProxy*, AppError> backend();

  Backend make_backend_;
  std::unique_ptr<platform::SystemProxy> backend_;
  std::optional<platform::ProxySetting> previous_;
};

struct ProxyOwnership {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;          // the writer's; informational
  std::uint64_t updated_at = 0;   // Unix seconds; informational
  std::optional<platform::ProxySetting> previous;  // the user's setting we replaced
};

std::filesystem::path proxy_ownership_path(const std::filesystem::path& root);

// Writes the record privately and atomically under root/data.
std::expected<void, AppError> record_proxy_ownership(const std::filesystem::path& root, std::string_view host,
                                                     std::uint16_t port,
                                                     const std::optional<platform::ProxySetting>& previous,
                                                     const Clock& clock = system_clock());
// A missing record counts as removed.
std::expected<void, AppError> remove_proxy_ownership(const std::filesystem::path& root);
// host, port, pid and updated_at are required; other keys are ignored, and
// a `previous` that cannot be read counts as none.
std::expected<ProxyOwnership, std::string> read_proxy_ownership(std::string_view bytes);
// record_proxy_ownership for 127.0.0.1:port with the controller's remembered
// setting; a failure is logged (target system_proxy), not returned.
void note_proxy_ownership(const std::filesystem::path& root, std::uint16_t port,
                          const SystemProxyController& controller);

// Points the desktop proxy at 127.0.0.1:port, the ownership record (with the
// user's setting) written and flushed first, so that a kill at any moment
// leaves the user's setting either on the desktop or in the record. A record
// that cannot be written leaves the desktop as it was, and the set fails
// saying why. A controller that remembers nothing takes the user's setting
// from a record already there (the desktop may point at us from a run that
// ended before it could give it back).
std::expected<std::string, AppError> set_owned_system_proxy(const std::filesystem::path& root, std::uint16_t port,
                                                            SystemProxyController& controller);
// Gives the desktop back (see SystemProxyController::disable) and only then
// removes the record; a removal that fails is logged, as the record of a
// proxy that no longer points at us is cleared at the next look.
// `GiveBack::AsFound` is for a set whose command failed (SystemProxyController::restore):
// the desktop is then as the command found it.
enum class GiveBack { SwitchOff, AsFound };
std::expected<void, AppError> release_owned_system_proxy(const std::filesystem::path& root,
                                                         SystemProxyController& controller,
                                                         GiveBack how = GiveBack::SwitchOff);

// Switches off (or gives back) a desktop proxy that a record, or failing one
// our own listener's address, shows to be ours; answers whether it did. The
// record is removed in every outcome but an error. Without a record, a
// session with no desktop proxy setting has nothing of ours to clear.
std::expected<bool, AppError> clear_stale_owned_proxy(const std::filesystem::path& root, std::uint16_t mixed_port,
                                                      SystemProxyController& controller);

}  // namespace brevanto::runtime
