/*
 * Feeds connection and traffic figures from the running core into the runtime, one turn at a time
 * on a background thread. A turn picks its source anew: the controller's WebSocket stream if there
 * is a client, HTTP polling when that stream fails, or the Xray counters when only a metrics
 * endpoint exists. The loops return once their source is gone or a stop is asked for, and the next
 * turn chooses again.
 */
#include "controller/journal.hpp"

#include "controller/ws_stream.hpp"
#include "log/app_log.hpp"

namespace brevanto::controller {

namespace {
constexpr std::string_view k_target = "journal";
}

// A visible window queried 2 s ago gives 100, or 250 with 2,000 connections; a hidden one gives
// 1000 at any count. Whole seconds are compared, so 3.9 s still counts as recent.
std::uint32_t stream_interval(bool ui_visible, std::optional<std::chrono::steady_clock::duration> since_query,
                              std::uint64_t connection_count) {
  const bool watched = ui_visible && since_query &&
                       std::chrono::duration_cast<std::chrono::seconds>(*since_query).count() < 4;
  std::uint32_t interval = watched ? 100 : 1000;
  if (connection_count > 4000) return 1000;
  if (connection_count > 1500) return std::max<std::uint32_t>(interval, 250);
  return interval;
}

ConnectionJournal::ConnectionJournal(ControllerRuntime& runtime, JournalTiming timing)
    : runtime_(runtime), timing_(timing) {}

ConnectionJournal::~ConnectionJournal() { stop(); }

bool ConnectionJournal::start() {
  auto started = loop_.start([this] { run_turn(); });
  if (!started) append_app_log(LogLevel::Error, k_target, "failed to start connection journal: " + started.error());
  return started.has_value();
}

void ConnectionJournal::stop() { loop_.stop(); }

std::uint32_t ConnectionJournal::current_interval() {
  const bool visible = runtime_.ui_visible();
  std::optional<std::chrono::steady_clock::duration> since;
  if (auto at = runtime_.last_conn_query()) since = std::chrono::steady_clock::now() - *at;
  return stream_interval(visible, since, runtime_.connection_count());
}

void ConnectionJournal::run_turn() {
  if (!runtime_.state_ready() || runtime_.core_transition()) return void(nap(timing_.idle_nap));
  if (auto client = runtime_.try_clash_api_client()) {
    if (!runtime_.is_core_running()) return void(nap(timing_.idle_nap));
    std::string reason;
    const auto opened = std::chrono::steady_clock::now();
    if (stream_connection(*client, reason) == StreamEnd::Quiet) {
      // A stream that ends quietly is reopened by the next turn without delay, unless it ended
      // soon after opening while the client still lives.
      if (timing_.quick_end.ended_quickly(opened) && client->is_alive() && !stopping()) nap(timing_.quick_end.pause);
      return;
    }
    append_app_log(LogLevel::Debug, k_target, "WS: " + reason + "; fallback HTTP");
    http_fallback();
    return;
  }
  if (auto endpoint = runtime_.try_xray_metrics_endpoint()) return xray_loop(*endpoint);
  nap(timing_.idle_nap);
}

ConnectionJournal::StreamEnd ConnectionJournal::stream_connection(const ClashApiClient& client, std::string& reason) {
  auto interval = current_interval();
  const auto started = std::chrono::steady_clock::now();
  WsStream ws;
  if (auto opened = ws.open(client, clash_api_connections_ws_url(client, interval)); !opened) {
    reason = opened.error();
    return StreamEnd::Reason;
  }
  stream_opens_++;
  while (true) {
    if (!client.is_alive() || stopping()) return ws.close(), StreamEnd::Quiet;
    // The interval is fixed when the stream's URL is built, so a new one needs a new stream. The
    // wait, two seconds by default, limits how often a changing interval can reopen it.
    if (std::chrono::steady_clock::now() - started >= timing_.interval_recheck_after &&
        current_interval() != interval)
      return ws.close(), StreamEnd::Quiet;
    auto read = ws.read(timing_.read_timeout);
    switch (read.kind) {
      case WsStream::ReadKind::Timeout:
        // Back to the checks at the top: with the default timeout, a stop or a dead client is
        // noticed about every 250 ms.
        continue;
      case WsStream::ReadKind::Closed:
        return StreamEnd::Quiet;
      case WsStream::ReadKind::Error:
        reason = std::move(read.text);
        return StreamEnd::Reason;
      case WsStream::ReadKind::Message:
        // A snapshot that arrives while the core is changing is dropped.
        if (runtime_.core_transition()) continue;
        if (auto snapshot = parse_connections_json(read.text))
          runtime_.ingest_connections_snapshot(client, std::move(*snapshot));
        else
          append_app_log(LogLevel::Debug, k_target, "parse: " + snapshot.error().message());
        continue;
    }
  }
}

// Polls up to 10 times by default, 350 ms apart, then rests before the next turn tries the stream
// again. The client is fetched anew each round, so a replaced one is picked up.
void ConnectionJournal::http_fallback() {
  for (int i = 0; i < timing_.polls && !stopping(); ++i) {
    if (runtime_.core_transition()) break;
    auto client = runtime_.try_clash_api_client();
    if (!client) break;
    auto snapshot = clash_api_connections(*client);
    if (!snapshot) break;
    runtime_.ingest_connections_snapshot(*client, std::move(*snapshot));
    if (!nap(timing_.poll_gap)) return;
  }
  nap(timing_.after_fallback);
}

void ConnectionJournal::xray_loop(const XrayMetricsEndpoint& endpoint) {
  auto leave = [&] { return !endpoint.is_alive() || runtime_.core_transition() || stopping(); };
  while (!leave()) {
    auto reading = xray_outbound_traffic(endpoint);
    if (!reading) {
      // A failed reading (Xray still starting, or gone) is not retried at once.
      nap(timing_.xray_failure_pause);
      return;
    }
    std::uint64_t up = 0, down = 0;
    for (const auto& [tag, pair] : *reading) {
      up = saturating_add(up, pair.first);
      down = saturating_add(down, pair.second);
    }
    runtime_.ingest_xray_traffic(endpoint, up, down);
    // The wait is cut into 20 steps, 50 ms each by default, so leave() is asked often instead of
    // once a second.
    const auto step = timing_.xray_period / 20;
    for (int i = 0; i < 20; ++i) {
      if (leave()) return;
      nap(step);
    }
  }
}

}  // namespace brevanto::controller
