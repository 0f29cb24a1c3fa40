#include "controller.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace stand_in {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// Decodes %XX and turns '+' into a space: "a%20b+c" gives "a b c". A '%' without two hex digits
// after it stays as it is, so "5%" remains "5%". Both digits are tested before std::stoi sees
// them, so it cannot throw here.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) && hex(in[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

// Splits first and decodes each piece afterwards, so an encoded '&' or '=' stays inside its value:
// "/a?x=1%262&y" gives path "/a", x = "1&2" and y = "". A key given twice keeps its last value.
Target split_target(std::string_view target) {
  Target t;
  const auto q = target.find('?');
  t.path = percent_decode(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  auto rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    t.query[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

Response answer(const Request& req, http::status status, const json& body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  if (!body.is_null()) res.body() = body.dump();
  // Has to follow the body, since it sets Content-Length from it; on a kept connection the client
  // needs that to find the end of the answer.
  res.prepare_payload();
  return res;
}

Response message(const Request& req, http::status status, const std::string& text) {
  return answer(req, status, json{{"message", text}});
}

json proxy_json(const Hub& hub, const Outbound& o) {
  json p{{"name", o.name}, {"type", o.type}, {"udp", true}, {"history", json::array()}};
  if (o.is_group()) {
    p["all"] = o.members;
    p["now"] = o.now;
  }
  (void)hub;
  return p;
}

json connections_json(const Hub& hub) {
  json list = json::array();
  for (const auto& c : hub.connections()) {
    // The hub's mutex is not recursive, and connections() and totals() lock it themselves, so it
    // is held only inside one pass of the loop. Holding it for the pass reads the entry's counters
    // as one consistent pair, because Hub::count changes them under the same lock. The const_cast
    // is needed because mutex() is not a const method.
    std::lock_guard lock(const_cast<Hub&>(hub).mutex());
    list.push_back({{"id", c->id},
                    {"metadata",
                     {{"network", "tcp"},
                      {"type", c->type},
                      {"sourceIP", c->source_ip},
                      {"sourcePort", std::to_string(c->source_port)},
                      {"destinationIP", c->destination_ip},
                      {"destinationPort", std::to_string(c->destination_port)},
                      {"host", c->host},
                      {"inboundName", c->inbound},
                      {"dnsMode", "normal"},
                      {"processPath", ""}}},
                    {"upload", c->upload},
                    {"download", c->download},
                    {"start", c->start_ms},
                    {"chains", c->chains},
                    {"rule", "Match"},
                    {"rulePayload", ""}});
  }
  const auto totals = hub.totals();
  return {{"downloadTotal", totals.down}, {"uploadTotal", totals.up}, {"connections", list}, {"memory", 0}};
}

// Answers from the name alone, without a lookup. localhost and names under it get status 0 and a
// loopback address; any other name gets status 3, DNS's "no such name", and no Answer. The match
// is case-sensitive, and a type other than "AAAA" is answered as A, with code 1.
json dns_json(const std::string& name, const std::string& type) {
  const bool local = name == "localhost" || name.ends_with(".localhost") || name == "localhost." ||
                     name.ends_with(".localhost.");
  const std::string fqdn = name.ends_with('.') ? name : name + ".";
  const int code = type == "AAAA" ? 28 : 1;
  json out{{"Status", local ? 0 : 3}, {"TC", false}, {"RD", true}, {"RA", true}, {"AD", false}, {"CD", false},
           {"Question", json::array({{{"name", fqdn}, {"Qtype", code}, {"Qclass", 1}}})}};
  if (local)
    out["Answer"] = json::array({{{"name", fqdn}, {"type", code}, {"TTL", 600}, {"data", code == 28 ? "::1" : "127.0.0.1"}}});
  return out;
}

// An empty secret switches the check off. The Authorization header counts for any request, but the
// "token" query parameter only for a WebSocket handshake, because a browser's WebSocket API cannot
// set that header.
bool authorized(const Hub& hub, const Request& req, const Target& t, bool websocket) {
  const auto& secret = hub.config().secret;
  if (secret.empty()) return true;
  if (req[http::field::authorization] == "Bearer " + secret) return true;
  return websocket && t.query.contains("token") && t.query.at("token") == secret;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// As the cores' CORS handler matches: case-insensitive, "*" for any origin,
// one "*" inside a pattern for any text there.
bool origin_allowed(const Config& config, std::string_view origin) {
  const auto wanted = lower(origin);
  for (const auto& pattern : config.allowed_origins) {
    const auto p = lower(pattern);
    if (p == "*" || p == wanted) return true;
    const auto star = p.find('*');
    if (star == std::string::npos) continue;
    const auto head = std::string_view(p).substr(0, star), tail = std::string_view(p).substr(star + 1);
    // The length test stops head and tail from matching the same characters: for the pattern
    // "ab*ba" the origin "aba" starts with "ab" and ends with "ba", but 3 is less than 2 + 2, so
    // it is refused. Only the first '*' is a wildcard; a later one is compared literally as part
    // of the tail.
    if (wanted.size() >= head.size() + tail.size() && wanted.starts_with(head) && wanted.ends_with(tail)) return true;
  }
  return false;
}

// A browser's preflight: answered with the CORS headers when the origin (and
// private-network access, when asked for) is allowed, refused otherwise.
Response preflight(const Config& config, const Request& req, std::string_view origin) {
  const bool private_network = lower(req["Access-Control-Request-Private-Network"]) == "true";
  if (!origin_allowed(config, origin) || (private_network && !config.allow_private_network))
    return message(req, http::status::forbidden, "Forbidden");
  Response res{http::status::no_content, req.version()};
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
  res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
  res.set(http::field::access_control_max_age, "300");
  // The answer echoes the caller's origin, so a cache must not reuse it for another one.
  res.set(http::field::vary, "Origin");
  if (private_network) res.set("Access-Control-Allow-Private-Network", "true");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

std::string version_text(Kind kind) {
  return kind == Kind::mihomo ? "v1.19.0" : "sing-box 1.11.0";
}

// Tries the paths in turn, each with its method; whatever matches none, such as a POST to an
// existing proxy, falls through to the 404 at the end. The parameters are references, so the
// caller must keep all three alive until the coroutine has finished, as session does by awaiting
// it.
awaitable<Response> handle(Hub& hub, const Request& req, const Target& t) {
  const auto& path = t.path;
  if (path == "/version" && req.method() == http::verb::get)
    co_return answer(req, http::status::ok, {{"version", version_text(hub.config().kind)}, {"meta", true}, {"premium", false}});
  if (path == "/" && req.method() == http::verb::get) co_return answer(req, http::status::ok, {{"hello", "clash"}});
  if (path == "/proxies" && req.method() == http::verb::get) {
    json all = json::object();
    for (const auto& o : hub.config().outbounds) all[o.name] = proxy_json(hub, o);
    co_return answer(req, http::status::ok, {{"proxies", all}});
  }
  if (path.starts_with("/proxies/")) {
    // Cuts the 9 characters of "/proxies/" and then the 6 of "/delay": "/proxies/auto/delay"
    // leaves "auto". The path is already decoded, so a name holding an encoded slash arrives here
    // with a real one.
    auto rest = path.substr(9);
    const bool delay = rest.ends_with("/delay");
    if (delay) rest.resize(rest.size() - 6);
    const Outbound* o = hub.find(rest);
    if (!o) co_return message(req, http::status::not_found, "Resource not found");
    if (delay && req.method() == http::verb::get) {
      const auto url = t.query.contains("url") ? t.query.at("url") : "";
      long timeout = 5000;
      try {
        // std::stol throws on text that is no number or does not fit a long; both end as a 400.
        // Without the parameter the limit is 5000 ms.
        if (t.query.contains("timeout")) timeout = std::stol(t.query.at("timeout"));
      } catch (...) {
        co_return message(req, http::status::bad_request, "Body invalid");
      }
      // Chains run leaf first, so the front is the outbound a group currently leads to, and the
      // request is sent through that one. A plain outbound is its own chain of one.
      const auto chain = hub.chain_from(rest);
      const Outbound* leaf = chain.empty() ? nullptr : hub.find(chain.front());
      if (url.empty()) co_return message(req, http::status::bad_request, "Body invalid");
      if (!leaf || leaf->rejects())
        co_return message(req, http::status::service_unavailable, "An error occurred in the delay test");
      auto ms = co_await timed_get(hub, leaf->name, url, std::chrono::milliseconds(timeout));
      if (!ms) co_return message(req, http::status::gateway_timeout, "Timeout");
      // A measured 0 ms is reported as 1.
      co_return answer(req, http::status::ok, {{"delay", std::max(*ms, 1L)}});
    }
    if (delay) co_return message(req, http::status::method_not_allowed, "Method not allowed");
    if (req.method() == http::verb::get) co_return answer(req, http::status::ok, proxy_json(hub, *o));
    if (req.method() == http::verb::put) {
      std::string name;
      try {
        name = json::parse(req.body()).at("name").get<std::string>();
      } catch (...) {
        co_return message(req, http::status::bad_request, "Body invalid");
      }
      // The result is 400 both for a name that is not a member and for an outbound that is not a
      // "Selector"; the client gets the same text for either.
      const int rc = hub.select(rest, name);
      if (rc == 404) co_return message(req, http::status::not_found, "Resource not found");
      if (rc == 400) co_return message(req, http::status::bad_request, "Selector update error: not found");
      hub.log("info", "selected " + name + " in " + rest);
      Response res{http::status::no_content, req.version()};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return res;
    }
  }
  if (path == "/connections" && req.method() == http::verb::get)
    co_return answer(req, http::status::ok, connections_json(hub));
  if (path.starts_with("/connections") && req.method() == http::verb::delete_) {
    if (path == "/connections") {
      hub.close_all();
    } else if (path.starts_with("/connections/")) {
      // 13 is the length of "/connections/", so the rest is the id. The result of close_one is not
      // looked at: an unknown id gets the same 204 as a closed connection.
      hub.close_one(path.substr(13));
    }
    Response res{http::status::no_content, req.version()};
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return res;
  }
  if (path == "/dns/query" && req.method() == http::verb::get) {
    if (!t.query.contains("name")) co_return message(req, http::status::bad_request, "Body invalid");
    co_return answer(req, http::status::ok, dns_json(t.query.at("name"), t.query.contains("type") ? t.query.at("type") : "A"));
  }
  co_return message(req, http::status::not_found, "Resource not found");
}

// Orders levels so that a listener's minimum can be compared with a line's level: with "warning"
// (2) an "info" line (1) is skipped and an "error" line (3) is sent. "silent" ranks above "error",
// and unknown text counts as "info".
int level_rank(const std::string& level) {
  if (level == "debug") return 0;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  if (level == "silent") return 4;
  return 1;
}

// Takes the WebSocket and the target by value, so the coroutine owns them across its suspensions.
// The path picks one of three endless loops, with /logs as the remaining case; a failed write, as
// when the client has gone, throws and ends the loop.
awaitable<void> stream(Hub& hub, websocket::stream<tcp::socket> ws, Target t) {
  ws.text(true);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  try {
    if (t.path == "/connections") {
      long interval = 1000;
      try {
        // The value is held to at least 10 ms, so "interval=1" gives 10. When std::stol throws,
        // nothing has been assigned and the 1000 ms default stays.
        if (t.query.contains("interval")) interval = std::max(10L, std::stol(t.query.at("interval")));
      } catch (...) {
      }
      while (true) {
        // The dumped string is a temporary, but it lives until the whole co_await expression is
        // done, so the buffer stays valid during the write.
        co_await ws.async_write(asio::buffer(connections_json(hub).dump()), use_awaitable);
        timer.expires_after(std::chrono::milliseconds(interval));
        co_await timer.async_wait(use_awaitable);
      }
    } else if (t.path == "/traffic") {
      auto last = hub.totals();
      while (true) {
        // Each message carries the bytes since the one before: totals of 1000 and then 1500 down
        // are sent as 500. `last` is read just before the loop, so traffic from before the client
        // connected is left out.
        const auto now = hub.totals();
        json j{{"up", now.up - last.up}, {"down", now.down - last.down}};
        last = now;
        co_await ws.async_write(asio::buffer(j.dump()), use_awaitable);
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(use_awaitable);
      }
    } else {
      const int min = level_rank(t.query.contains("level") ? t.query.at("level") : "info");
      std::uint64_t seq = 0;
      // Lines already kept are sent too, so a listener sees the start.
      while (true) {
        // logs_after returns copies, so the hub is not locked while a write is pending, and lines
        // logged meanwhile are picked up on the next pass. Numbering starts at 1, so 0 asks for
        // every kept line.
        for (const auto& line : hub.logs_after(seq)) {
          // Moved on before the level test, so that a filtered line is not fetched again on each
          // pass.
          seq = line.seq;
          if (level_rank(line.level) < min) continue;
          json j{{"type", line.level}, {"payload", line.text}};
          co_await ws.async_write(asio::buffer(j.dump()), use_awaitable);
        }
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
}

awaitable<void> session(Hub& hub, const Faults& faults, tcp::socket socket) {
  // Kept outside the loop because a read may take in bytes of the next request as well; they wait
  // here for the next async_read.
  beast::flat_buffer buffer;
  try {
    while (true) {
      Request req;
      co_await http::async_read(socket, buffer, req, use_awaitable);
      // Tested after a full request has arrived, so the client has connected and sent it before
      // the silence begins. The inner loop has no exit of its own: when the client closes, the
      // read throws and the outer catch takes over.
      if (faults.controller_silent) {
        // Keep the connection and answer nothing until the client gives up.
        char sink[512];
        while (true) co_await socket.async_read_some(asio::buffer(sink), use_awaitable);
      }
      if (faults.controller_delay_ms > 0) {
        // Holds up each request on the connection, including refused ones and WebSocket
        // handshakes. Only this coroutine waits; other connections go on.
        asio::steady_timer wait(socket.get_executor(), std::chrono::milliseconds(faults.controller_delay_ms));
        co_await wait.async_wait(use_awaitable);
      }
      const auto target = split_target(req.target());
      const bool upgrade = websocket::is_upgrade(req);
      // A page's requests carry its Origin, its WebSocket handshakes too; the
      // program's own client and command-line tools send none.
      const std::string origin(req[http::field::origin]);
      // The order matters. Browsers send a preflight without credentials, so it has to be answered
      // before the secret is checked. A foreign origin is refused next, even with the right
      // secret, and the secret comes last. A refused handshake gets a plain HTTP answer, as no
      // upgrade has happened yet.
      std::optional<Response> refusal;
      if (!origin.empty() && req.method() == http::verb::options &&
          req.find(http::field::access_control_request_method) != req.end())
        refusal = preflight(hub.config(), req, origin);
      else if (!origin.empty() && !origin_allowed(hub.config(), origin))
        refusal = message(req, http::status::forbidden, "Forbidden");
      else if (!authorized(hub, req, target, upgrade))
        refusal = message(req, http::status::unauthorized, "Unauthorized");
      if (refusal) {
        co_await http::async_write(socket, *refusal, use_awaitable);
        if (!req.keep_alive()) break;
        continue;
      }
      if (upgrade && (target.path == "/connections" || target.path == "/traffic" || target.path == "/logs")) {
        // The socket is moved from here on, so this branch must return and not reach the shutdown
        // below. The handshake has already been read, which is why async_accept is given the
        // request. An upgrade on another path is handled as a plain request.
        websocket::stream<tcp::socket> ws(std::move(socket));
        co_await ws.async_accept(req, use_awaitable);
        co_await stream(hub, std::move(ws), target);
        co_return;
      }
      auto res = co_await handle(hub, req, target);
      // A non-empty origin has passed the check above by now; without this header the browser
      // would hide the answer from the page.
      if (!origin.empty()) {
        res.set(http::field::access_control_allow_origin, origin);
        res.set(http::field::vary, "Origin");
      }
      co_await http::async_write(socket, res, use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
  }
  // Also reached after a read or write has thrown, when the peer may be gone already, so the error
  // is dropped.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one request and then closes, which keep_alive(false) announces to the client.
awaitable<void> metrics_session(Hub& hub, tcp::socket socket) {
  beast::flat_buffer buffer;
  try {
    Request req;
    co_await http::async_read(socket, buffer, req, use_awaitable);
    const auto target = split_target(req.target());
    Response res;
    if (target.path == "/debug/vars") {
      json out = json::object(), in = json::object();
      for (const auto& [tag, c] : hub.per_outbound()) out[tag] = {{"uplink", c.up}, {"downlink", c.down}};
      for (const auto& [tag, c] : hub.per_inbound()) in[tag] = {{"uplink", c.up}, {"downlink", c.down}};
      // The hub creates a counter with the first bytes counted, so outbounds without traffic are
      // added here as zeros.
      for (const auto& o : hub.config().outbounds)
        if (!out.contains(o.name)) out[o.name] = {{"uplink", 0}, {"downlink", 0}};
      res = answer(req, http::status::ok,
                   {{"stats", {{"inbound", in}, {"outbound", out}}}, {"memstats", {{"Alloc", 1 << 20}, {"Sys", 8 << 20}}}});
    } else {
      res = message(req, http::status::not_found, "404 page not found");
    }
    res.keep_alive(false);
    co_await http::async_write(socket, res, use_awaitable);
  } catch (const std::exception&) {
  }
}

template <class Session>
std::optional<std::string> listen_at(asio::io_context& io, const std::string& address, Session session) {
  auto ep = parse_listen(address);
  if (!ep) return "invalid listen address " + address;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  // Lets a new run bind while old connections of the port are still in TIME_WAIT. Each step runs
  // only if the ones before succeeded, so `ec` keeps the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + address + ": bind: " + ec.message();
  // The lambda is handed over uncalled: co_spawn keeps the function object, and with it the
  // captured acceptor, for as long as the coroutine runs. An accept error ends the loop and closes
  // the listener.
  asio::co_spawn(
      io,
      [acceptor = std::move(acceptor), session]() mutable -> awaitable<void> {
        while (true) {
          auto [err, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
          if (err) co_return;
          asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  return std::nullopt;
}

}  // namespace

// An empty result means no error, which includes a configuration without a controller address.
std::optional<std::string> start_controller(asio::io_context& io, Hub& hub, const Faults& faults) {
  if (!hub.config().controller) return std::nullopt;
  auto failed = listen_at(io, *hub.config().controller,
                          [&hub, &faults](tcp::socket s) { return session(hub, faults, std::move(s)); });
  if (failed) return "start clash api: " + *failed;
  hub.log("info", "clash api: restful web API listening at " + *hub.config().controller);
  return std::nullopt;
}

std::optional<std::string> start_metrics(asio::io_context& io, Hub& hub) {
  if (!hub.config().metrics) return std::nullopt;
  auto failed = listen_at(io, *hub.config().metrics, [&hub](tcp::socket s) { return metrics_session(hub, std::move(s)); });
  if (failed) return "metrics: " + *failed;
  hub.log("info", "metrics: listening at " + *hub.config().metrics);
  return std::nullopt;
}

}  // namespace stand_in
