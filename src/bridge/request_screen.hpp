// How the bridge sorts a request by its header alone, before it reads a
// byte of the body: a caller without the secret, from another site, or with
// a wrong method gets its answer at once, and only an authenticated call
// gets its body read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::bridge {

// Larger headers are answered with 431.
inline constexpr std::size_t k_max_header_bytes = 16 * 1024;
// Window operations take a few numbers or a dialog's title and filters.
inline constexpr std::uint64_t k_max_window_body_bytes = 64 * 1024;

struct RequestHead {
  std::string_view method;  // as sent: "GET", "POST", …
  std::string_view target;  // as sent: the path and the query
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  bool websocket_upgrade = false;
  bool has_body = false;  // a body follows the header
  std::optional<std::uint64_t> content_length;
};

struct ScreenRules {
  std::string_view host;    // the only accepted Host
  std::string_view origin;  // the only accepted Origin
  std::string_view secret;
  std::uint64_t max_body_bytes = 0;  // for a command's arguments
  // Whether a command has the name; none: every name is let through.
  std::function<bool(std::string_view)> knows_command;
};

enum class Route { Refused, Events, Invoke, Window, Asset };

struct Screened {
  Route route = Route::Refused;
  unsigned status = 0;        // Refused: 400, 401, 403, 404, 405 or 413
  std::string error;          // Refused: the text of the answer
  std::string_view name;      // Invoke, Window: the command or operation
  bool authenticated = false;  // the request carried the secret
};

Screened screen_request(const RequestHead& head, const ScreenRules& rules);

// "Authorization: Bearer <secret>" with this launch's secret.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view secret);

// Whether a WebSocket's first message is exactly {"auth":"<secret>"}.
bool auth_message_matches(std::string_view text, std::string_view secret);

}  // namespace brevanto::bridge
