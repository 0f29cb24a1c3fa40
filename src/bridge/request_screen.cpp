/*
 * Sorts a request into a route or a refusal from its header alone, with the checks ordered from
 * the caller's address to its secret to the call itself. The session answers a refusal at once and
 * reads a body only for the invoke and window routes. WebSocket callers pass without a secret here
 * and prove it later through auth_message_matches.
 */
#include "bridge/request_screen.hpp"

#include "bridge/protocol.hpp"
#include "bridge/secret.hpp"
#include "commands/dispatcher.hpp"
#include "json/parse.hpp"

namespace brevanto::bridge {
namespace {

Screened refuse(unsigned status, std::string error, bool authenticated = false) {
  Screened s;
  s.status = status;
  s.error = std::move(error);
  s.authenticated = authenticated;
  return s;
}

Screened routed(Route route, std::string_view name = {}, bool authenticated = false) {
  Screened s;
  s.route = route;
  s.name = name;
  s.authenticated = authenticated;
  return s;
}

// A body without a declared length passes here; its limit has to be enforced while it is read.
bool too_large(const RequestHead& head, std::uint64_t limit) {
  return head.content_length && *head.content_length > limit;
}

}  // namespace

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view secret) {
  constexpr std::string_view k_bearer = "Bearer ";
  if (!authorization || !authorization->starts_with(k_bearer)) return false;
  return secret_matches(secret, authorization->substr(k_bearer.size()));
}

Screened screen_request(const RequestHead& head, const ScreenRules& rules) {
  // DNS rebinding: a page of another site that resolves its own name to
  // 127.0.0.1 still sends its own Host.
  if (head.host != rules.host) return refuse(403, "forbidden host");
  // A missing Origin is accepted, whereas a missing Host was refused above, because an empty
  // optional never equals the expected text.
  if (head.origin && *head.origin != rules.origin) return refuse(403, "forbidden origin");

  const std::string_view path = head.target.substr(0, head.target.find('?'));
  const bool post = head.method == "POST";

  if (path == k_events_path) {
    // No secret is asked for yet, so the route is returned as not authenticated.
    if (!head.websocket_upgrade || head.has_body) return refuse(400, "expected a WebSocket upgrade");
    return routed(Route::Events);
  }
  if (path.starts_with(k_invoke_prefix)) {
    if (!post) return refuse(405, "use POST");
    // Checked before the name, so a caller without the secret cannot learn which commands exist.
    if (!bearer_matches(head.authorization, rules.secret)) return refuse(401, "missing or wrong secret");
    const std::string_view name = path.substr(k_invoke_prefix.size());
    if (rules.knows_command && !rules.knows_command(name)) {
      // Refused, yet marked authenticated: the session remembers that for its connection, which
      // then ranks behind strangers when room is needed.
      return refuse(404, commands::command_not_found(name), true);
    }
    if (too_large(head, rules.max_body_bytes)) return refuse(413, "request body too large", true);
    // The name is a view into the request's target and is valid only as long as that header is.
    return routed(Route::Invoke, name, true);
  }
  if (path.starts_with(k_window_prefix)) {
    if (!post) return refuse(405, "use POST");
    if (!bearer_matches(head.authorization, rules.secret)) return refuse(401, "missing or wrong secret");
    if (too_large(head, k_max_window_body_bytes)) return refuse(413, "request body too large", true);
    return routed(Route::Window, path.substr(k_window_prefix.size()), true);
  }
  if (head.method != "GET") return refuse(405, "method not allowed");
  return routed(Route::Asset);
}

bool auth_message_matches(std::string_view text, std::string_view secret) {
  auto v = json::parse_json(text);
  // Exactly one member: {"auth":"...","x":1} is turned down even with the right secret.
  if (!v || !v->is_object() || v->size() != 1) return false;
  const auto it = v->find("auth");
  if (it == v->end() || !it->is_string()) return false;
  return secret_matches(secret, it->get_ref<const std::string&>());
}

}  // namespace brevanto::bridge
