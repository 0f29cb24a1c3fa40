/*
 * Finds the public address that traffic leaves from by racing one background thread per source and
 * taking the first usable answer. Each thread runs query_exit_ip_source and posts its outcome into
 * an Inbox, which check_exit_ip reads in arrival order until a success, the last failure or the
 * deadline. Threads may outlive that call, so they share ownership of the inbox and are counted in
 * a process-wide atomic. exit_ip_result_json writes a result out as JSON.
 */
#include "latency/exit_ip.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/background_threads.hpp"
#include "base/unicode_space.hpp"
#include "http/http_body.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

namespace brevanto::latency {
namespace {

constexpr std::string_view k_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";
constexpr std::uint64_t k_answer_limit = 256 * 1024;

// The services name their fields differently, so each url carries its own key names.
// exit_ip_sources hands out a view of this static array, valid for the whole run.
const ExitIpSource k_sources[] = {
    {"https://api.ip.sb/geoip", "ip", "country_code"},
    {"https://api.ip2location.io/", "ip", "country_code"},
    {"http://ip-api.com/json", "query", "countryCode"},
    {"https://api.myip.com", "ip", "cc"},
};

// A missing key, a value of another type and a blank string all come back as nullopt, so callers
// have one case to handle.
std::optional<std::string> trimmed_string_member(const json::Value& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto text = trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

using Outcome = std::expected<std::pair<std::string, std::optional<std::string>>, std::string>;

// The command's end of the lookups: outcomes in arrival order, and how many
// lookups are still out.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<std::size_t, Outcome>> outcomes;
  // Starts at the number of sources and drops by one with each outcome posted, so zero together
  // with an empty queue means nothing more will arrive.
  std::size_t pending = 0;
};

}  // namespace

std::span<const ExitIpSource> exit_ip_sources() { return k_sources; }
std::string_view exit_geo_url() { return "https://api.ip.sb/geoip"; }

std::expected<std::pair<std::string, std::optional<std::string>>, std::string> query_exit_ip_source(
    const ExitIpSource& source, bool via_proxy, std::uint16_t mixed_port) {
  http::HttpRequest request{.url = source.url,
                      .headers = {"Accept: application/json"},
                      .user_agent = std::string(k_user_agent),
                      .connect_timeout = std::chrono::seconds(5),
                      .timeout = std::chrono::seconds(9)};
  if (via_proxy) request.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
  auto response = http::read_body_limited(request, source.url + ": answer too large", k_answer_limit);
  if (!response) {
    if (response.error().kind == http::HttpFailureKind::Body) return std::unexpected("body: " + response.error().text);
    if (response.error().kind == http::HttpFailureKind::TooLarge) return std::unexpected(response.error().text);
    return std::unexpected(source.url + ": " + response.error().text);
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(source.url + ": status code " + std::to_string(response->status));
  }
  auto body = json::parse_json(response->body);
  if (!body || !body->is_object()) return std::unexpected(source.url + ": unparsable answer");
  auto ip = trimmed_string_member(*body, source.ip_key);
  if (!ip) return std::unexpected(source.url + ": unparsable answer");
  // The address is required but the country is not: without one the lookup still succeeds and the
  // JSON shows null.
  return std::pair{std::move(*ip), trimmed_string_member(*body, source.country_key)};
}

namespace {
std::atomic<int> g_lookups_running{0};
}  // namespace

int exit_ip_lookups_running() { return g_lookups_running.load(); }

std::expected<ExitIpResult, std::string> check_exit_ip(std::span<const ExitIpSource> sources, bool via_proxy,
                                                       std::uint16_t mixed_port, std::chrono::milliseconds limit) {
  auto inbox = std::make_shared<Inbox>();
  inbox->pending = sources.size();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Lookups that outlive the answer finish on their own (each within its
    // 9 s limit) and drop their outcome into an inbox nobody reads.
    ++g_lookups_running;
    // The source is copied in because the caller's span may be gone by the time the thread uses
    // it. The running count goes up before the thread starts, so no lookup under way is missed.
    start_background_thread([inbox, i, source = sources[i], via_proxy, mixed_port] {
      auto outcome = query_exit_ip_source(source, via_proxy, mixed_port);
      {
        std::lock_guard lock(inbox->mutex);
        inbox->outcomes.emplace_back(i, std::move(outcome));
        --inbox->pending;
        inbox->arrived.notify_all();
      }
      --g_lookups_running;
    });
  }
  // Fixed once, so failures do not extend the wait: with 12 s, failures at 3 s and 8 s leave 4 s
  // for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending_error = "all exit-ip sources failed";
  std::unique_lock lock(inbox->mutex);
  while (true) {
    // The condition is tested before sleeping and again at the deadline, so an outcome already
    // queued is still read. With no sources, pending is 0 from the start and the call fails at
    // once.
    if (!inbox->arrived.wait_until(lock, deadline, [&] { return !inbox->outcomes.empty() || inbox->pending == 0; })) {
      return std::unexpected(pending_error);
    }
    if (inbox->outcomes.empty()) return std::unexpected(pending_error);
    auto [index, outcome] = std::move(inbox->outcomes.front());
    inbox->outcomes.pop_front();
    if (outcome) {
      return ExitIpResult{.ip = std::move(outcome->first),
                          .country_code = std::move(outcome->second),
                          .via_proxy = via_proxy,
                          .source = sources[index].url};
    }
    pending_error = std::move(outcome.error());
  }
}

std::string exit_ip_result_json(const ExitIpResult& result) {
  json::TextWriter w;
  w.begin_object();
  w.key("ip");
  w.string(result.ip);
  w.key("countryCode");
  if (result.country_code) w.string(*result.country_code); else w.null();
  w.key("viaProxy");
  w.boolean(result.via_proxy);
  w.key("source");
  w.string(result.source);
  w.end_object();
  return w.take();
}

}  // namespace brevanto::latency
