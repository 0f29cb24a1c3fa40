/*
 * Follows mihomo's log stream on a background thread and turns failed dials into error records for
 * nodes. Each turn goes on only if mihomo is the running main core, opens the stream at level
 * warning and reads until it ends. A message passes through parse_log_error_line, which yields tag
 * and host, and then note_node_log_error, which decides the node to charge.
 */
#include "controller/log_listener.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "controller/ws_stream.hpp"
#include "log/app_log.hpp"

namespace brevanto::controller {
namespace {

constexpr std::string_view k_listener_log_target = "log_listener";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts a numeric port and the brackets: example.com:443 gives example.com and [::1]:443 gives ::1.
// A colon right before the last one marks a bare IPv6 address, so 2001:db8::1 stays whole.
std::string host_of(std::string_view destination) {
  const auto colon = destination.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && all_digits(destination.substr(colon + 1)) &&
      destination[colon - 1] != ':') {
    auto host = destination.substr(0, colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    return std::string(host);
  }
  return std::string(destination);
}

}  // namespace

std::optional<LogDialError> parse_log_error_line(std::string_view message) {
  auto frame = decode_log_frame(message);
  if (!frame) return std::nullopt;
  const auto type = ascii_lower(frame->type);
  if (type != "error" && type != "warning") return std::nullopt;
  std::string_view payload = frame->payload;
  if (!payload.starts_with("[TCP] dial ") && !payload.starts_with("[UDP] dial ")) return std::nullopt;
  // Both accepted prefixes are 11 characters long.
  const auto rest = payload.substr(11);
  const auto error_at = rest.find(" error: ");
  if (error_at == std::string_view::npos) return std::nullopt;
  const auto head = rest.substr(0, error_at);
  const auto arrow = head.rfind(" --> ");
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto host = host_of(trim_unicode_space(head.substr(arrow + 5)));
  const auto prefix = head.substr(0, arrow);
  std::string_view tag;
  // With a match part the tag may contain spaces, since it runs up to that part; otherwise it ends
  // at the first space.
  if (const auto match = prefix.find(" (match "); match != std::string_view::npos)
    tag = prefix.substr(0, match);
  else
    tag = prefix.substr(0, prefix.find(' '));
  tag = trim_unicode_space(tag);
  if (tag.empty() || host.empty()) return std::nullopt;
  return LogDialError{std::string(tag), host};
}

// Tags other than node- ones and proxy, such as DIRECT, are not counted; a proxy error is dropped
// too when no node is current.
void note_node_log_error(ControllerRuntime& runtime, const LogDialError& error) {
  std::string tag;
  if (error.tag.starts_with("node-")) {
    tag = error.tag;
  } else if (error.tag == "proxy") {
    auto current = runtime.current_node_tag();
    if (!current) return;
    tag = std::move(*current);
  } else {
    return;
  }
  runtime.record_node_log_error(tag, error.host);
}

CoreLogListener::CoreLogListener(ControllerRuntime& runtime, LogListenerTiming timing)
    : runtime_(runtime), timing_(timing) {}

CoreLogListener::~CoreLogListener() { stop(); }

bool CoreLogListener::start() {
  auto started = loop_.start([this] { run_turn(); });
  if (!started)
    append_app_log(LogLevel::Error, k_listener_log_target, "failed to start log listener: " + started.error());
  return started.has_value();
}

void CoreLogListener::stop() { loop_.stop(); }

void CoreLogListener::run_turn() {
  if (!runtime_.state_ready() || runtime_.core_transition()) return void(nap(timing_.idle_nap));
  auto main = runtime_.main_controller();
  if (!main.client || main.kind != CoreKind::Mihomo || !runtime_.is_core_running())
    return void(nap(timing_.idle_nap));
  // A reference into main, which therefore has to stay in scope for the whole turn.
  const auto& client = *main.client;
  const auto opened_at = std::chrono::steady_clock::now();
  WsStream ws;
  if (auto opened = ws.open(client, clash_api_logs_ws_url(client, "warning")); !opened) {
    append_app_log(LogLevel::Debug, k_listener_log_target, "log WS: " + opened.error());
    nap(timing_.failure_pause);
    return;
  }
  stream_opens_++;
  while (true) {
    if (!client.is_alive() || runtime_.core_transition() || loop_.stopping()) return ws.close();
    auto read = ws.read(timing_.read_timeout);
    switch (read.kind) {
      case WsStream::ReadKind::Timeout:
        // The timeout bounds how long a stop or a core change goes unseen, 500 ms by default.
        continue;
      case WsStream::ReadKind::Message:
        if (auto error = parse_log_error_line(read.text)) note_node_log_error(runtime_, *error);
        continue;
      case WsStream::ReadKind::Closed:
        // Only a quick close needs a pause; after a longer stream the next turn reconnects at
        // once.
        if (timing_.quick_end.ended_quickly(opened_at)) nap(timing_.quick_end.pause);
        return;
      case WsStream::ReadKind::Error:
        append_app_log(LogLevel::Debug, k_listener_log_target, "log WS: " + read.text);
        nap(timing_.failure_pause);
        return;
    }
  }
}

}  // namespace brevanto::controller
