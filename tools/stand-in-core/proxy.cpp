/*
 * Accepts local proxy clients speaking SOCKS5 or HTTP and relays each one to a loopback
 * destination, directly or through a loopback SOCKS5 server. start_inbounds spawns an accept_loop
 * per inbound, which spawns a serve coroutine per client; serve peeks at the first byte and hands
 * over to serve_socks or serve_http. Those parse the destination and pass it to relay, which
 * dials, registers the connection with the hub and runs a pump for each direction. The coroutines
 * hold the Hub and Inbound by reference, so both must outlive them. timed_get shares only the
 * address rules and makes its own timed request.
 */
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "net.hpp"

namespace stand_in {
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

// Splits at the last colon, so an IPv6 literal keeps its own: "[::1]:9090" gives the host "[::1]",
// stripped to "::1", and port 9090.
std::optional<tcp::endpoint> parse_listen(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  try {
    const auto port = std::stoul(host_port.substr(colon + 1));
    // The range check must come before the cast, which would turn 70000 into 4464.
    if (port > 65535) return std::nullopt;
    return tcp::endpoint(addr, static_cast<unsigned short>(port));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<asio::ip::address> loopback_destination(const std::string& raw) {
  std::string host = raw;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback()) return std::nullopt;
  return addr;
}

namespace {

struct Relay {
  std::shared_ptr<tcp::socket> client, upstream;
};

// Copies one direction until a read or write throws; end of stream also arrives as an exception.
// The error is swallowed here because relay joins two pumps with &&, where a throw from one would
// cancel the other. Bytes are counted only after they were written on.
awaitable<void> pump(Hub& hub, std::shared_ptr<Connection> conn, tcp::socket& from, tcp::socket& to, bool upward) {
  char buf[16384];
  try {
    while (true) {
      const auto n = co_await from.async_read_some(asio::buffer(buf), use_awaitable);
      co_await asio::async_write(to, asio::buffer(buf, n), use_awaitable);
      hub.count(*conn, upward ? n : 0, upward ? 0 : n);
    }
  } catch (const boost::system::system_error&) {
  }
  // Passes the end of stream on as a half-close, so the other direction can still finish; without
  // it the peer could wait for more input and the second pump might not end.
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Opens `host`:`port` through the SOCKS5 server at `server`:`server_port`
// (this machine only, no authentication), as a SOCKS outbound does.
awaitable<boost::system::error_code> socks_connect(tcp::socket& s, const std::string& server, std::uint16_t server_port,
                                                   const std::string& host, std::uint16_t port) {
  const auto addr = loopback_destination(server);
  if (!addr || host.size() > 255) co_return asio::error::host_unreachable;
  auto [ec] = co_await s.async_connect(tcp::endpoint(*addr, server_port), asio::as_tuple(use_awaitable));
  if (ec) co_return ec;
  try {
    const std::uint8_t greeting[3] = {5, 1, 0};
    co_await asio::async_write(s, asio::buffer(greeting), use_awaitable);
    std::uint8_t chosen[2];
    co_await asio::async_read(s, asio::buffer(chosen), use_awaitable);
    if (chosen[0] != 5 || chosen[1] != 0) co_return asio::error::connection_refused;
    // The explicit length 4 keeps the zero byte; built from the literal alone, the string would
    // end after two characters. Type 3 sends the host as a name, which leaves resolving to the
    // server.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    // High byte first: port 8080 is 0x1f90, sent as 0x1f then 0x90.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    std::uint8_t reply[4];
    co_await asio::async_read(s, asio::buffer(reply), use_awaitable);
    if (reply[1] != 0) co_return asio::error::connection_refused;
    // The bound address in the reply is unused but must be read off, or its bytes would reach the
    // client as payload. IPv4 takes 4 + 2 port bytes, IPv6 16 + 2, and a name the count in its
    // length byte + 2.
    std::size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
    if (reply[3] == 3) {
      std::uint8_t len;
      co_await asio::async_read(s, asio::buffer(&len, 1), use_awaitable);
      rest = len + 2u;
    }
    std::string bound(rest, '\0');
    co_await asio::async_read(s, asio::buffer(bound), use_awaitable);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  co_return boost::system::error_code{};
}

// Connects to the loopback destination (through the leaf's SOCKS server when
// it names one) and relays until both sides are done.
// `ready` is sent to the client once connected, `first_up` to the upstream.
awaitable<void> relay(Hub& hub, const Inbound& in, std::shared_ptr<tcp::socket> client, const std::string& type,
                      const std::string& host, std::uint16_t port, std::string ready, std::string first_up,
                      std::string refused) {
  auto path = hub.path_for(in, host);
  // An address set by routing replaces the host here. The result must be loopback even when the
  // leaf is a SOCKS server, since a missing one refuses the connection below.
  auto addr = loopback_destination(path.address.empty() ? host : path.address);
  auto& chain = path.chain;
  const Outbound* leaf = chain.empty() ? nullptr : hub.find(chain.front());
  if (!addr || !leaf || leaf->rejects()) {
    hub.log("warning", "[TCP] refused " + host + ":" + std::to_string(port) + " from inbound " + in.tag +
                           (path.refusal.empty() ? "" : ": " + path.refusal));
    // The caller supplies `refused` in the client's own protocol. as_tuple turns a write error
    // into a value, so a client that has gone does not cause a throw.
    co_await asio::async_write(*client, asio::buffer(refused), asio::as_tuple(use_awaitable));
    co_return;
  }
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  boost::system::error_code ec;
  if (leaf->socks_port != 0) {
    ec = co_await socks_connect(*upstream, leaf->socks_server, leaf->socks_port, host, port);
  } else {
    std::tie(ec) = co_await upstream->async_connect(tcp::endpoint(*addr, port), asio::as_tuple(use_awaitable));
  }
  if (ec) {
    hub.log("error", "[TCP] dial " + host + ":" + std::to_string(port) + ": " + ec.message());
    co_await asio::async_write(*client, asio::buffer(refused), asio::as_tuple(use_awaitable));
    co_return;
  }
  Connection c;
  c.inbound = in.tag;
  c.type = type;
  boost::system::error_code e2;
  const auto source = client->remote_endpoint(e2);
  c.source_ip = source.address().to_string();
  c.source_port = source.port();
  c.host = host;
  c.destination_ip = addr->to_string();
  c.destination_port = port;
  c.chains = chain;
  // The callback is stored in the connection's record, so it gets weak pointers: strong ones would
  // keep both sockets open for as long as the record lives.
  std::weak_ptr<tcp::socket> wc = client, wu = upstream;
  c.close = [wc, wu] {
    // Closing is posted to the socket's executor instead of running in the caller. It makes
    // pending reads fail, which ends both pumps and lets relay finish.
    for (auto& w : {wc, wu})
      if (auto s = w.lock()) asio::post(s->get_executor(), [s] {
          boost::system::error_code ignored;
          s->close(ignored);
        });
  };
  auto conn = hub.open(std::move(c));
  hub.log("info", "[TCP] " + conn->source_ip + ":" + std::to_string(conn->source_port) + " --> " + host + ":" +
                      std::to_string(port) + " using " + chain.front());
  try {
    // Success is announced only now that the upstream is connected, and first_up goes out before
    // the pumps start so that it stays ahead of later client bytes.
    if (!ready.empty()) co_await asio::async_write(*client, asio::buffer(ready), use_awaitable);
    if (!first_up.empty()) {
      co_await asio::async_write(*upstream, asio::buffer(first_up), use_awaitable);
      hub.count(*conn, first_up.size(), 0);
    }
    co_await (pump(hub, conn, *client, *upstream, true) && pump(hub, conn, *upstream, *client, false));
  } catch (const boost::system::system_error&) {
  }
  // Reached after a failed write as well, because the catch above absorbs it; the hub would
  // otherwise not be told that the connection ended.
  hub.close(conn->id);
}

bool credentials_ok(const Inbound& in, const std::string& user, const std::string& pass) {
  if (in.users.empty()) return true;
  for (const auto& u : in.users)
    if (u.name == user && u.password == pass) return true;
  return false;
}

// Runs the SOCKS5 steps in order: method choice, optional login, request, then relay. Reads take
// exact lengths, so bytes the client sends early stay in the socket for the pump. A stream that
// ends early throws, which serve catches.
awaitable<void> serve_socks(Hub& hub, const Inbound& in, std::shared_ptr<tcp::socket> s) {
  std::uint8_t head[2];
  co_await asio::async_read(*s, asio::buffer(head), use_awaitable);
  std::string methods(head[1], '\0');
  co_await asio::async_read(*s, asio::buffer(methods), use_awaitable);
  // The inbound dictates the method: 0 without users, 2 (name and password) with them. A client
  // that does not offer it gets 0xff, no acceptable method.
  const std::uint8_t want = in.users.empty() ? 0x00 : 0x02;
  if (methods.find(static_cast<char>(want)) == std::string::npos) {
    const std::uint8_t no[2] = {5, 0xff};
    co_await asio::async_write(*s, asio::buffer(no), use_awaitable);
    co_return;
  }
  const std::uint8_t chosen[2] = {5, want};
  co_await asio::async_write(*s, asio::buffer(chosen), use_awaitable);
  if (want == 0x02) {
    std::uint8_t ver_len[2];
    co_await asio::async_read(*s, asio::buffer(ver_len), use_awaitable);
    std::string user(ver_len[1], '\0');
    co_await asio::async_read(*s, asio::buffer(user), use_awaitable);
    std::uint8_t plen;
    co_await asio::async_read(*s, asio::buffer(&plen, 1), use_awaitable);
    std::string pass(plen, '\0');
    co_await asio::async_read(*s, asio::buffer(pass), use_awaitable);
    const bool ok = credentials_ok(in, user, pass);
    const std::uint8_t answer[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
    co_await asio::async_write(*s, asio::buffer(answer), use_awaitable);
    if (!ok) {
      hub.log("warning", "[SOCKS] authentication failed on inbound " + in.tag);
      co_return;
    }
  }
  std::uint8_t req[4];
  co_await asio::async_read(*s, asio::buffer(req), use_awaitable);
  std::string host;
  // Types 1, 4 and 3 are IPv4, IPv6 and a name behind a length byte. Another type leaves host
  // empty, which is turned down below.
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await asio::async_read(*s, asio::buffer(b), use_awaitable);
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await asio::async_read(*s, asio::buffer(b), use_awaitable);
    host = asio::ip::address_v6(b).to_string();
  } else if (req[3] == 3) {
    std::uint8_t len;
    co_await asio::async_read(*s, asio::buffer(&len, 1), use_awaitable);
    host.resize(len);
    co_await asio::async_read(*s, asio::buffer(host), use_awaitable);
  }
  std::uint8_t pb[2];
  co_await asio::async_read(*s, asio::buffer(pb), use_awaitable);
  const std::uint16_t port = static_cast<std::uint16_t>(pb[0] << 8 | pb[1]);
  const std::string ok("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (req[1] != 1 || host.empty()) {
    const std::string unsupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    co_await asio::async_write(*s, asio::buffer(unsupported), use_awaitable);
    co_return;
  }
  co_await relay(hub, in, s, "Socks5", host, port, ok, {}, std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

std::string http_answer(int status, const char* reason, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

awaitable<void> serve_http(Hub& hub, const Inbound& in, std::shared_ptr<tcp::socket> s) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // The parser stops after the head, so a body or tunnel bytes read along with it remain in the
  // buffer and become `rest`.
  parser.eager(false);
  co_await http::async_read_header(*s, buffer, parser, use_awaitable);
  auto& req = parser.get();
  if (!in.users.empty()) {
    std::string auth(req[http::field::proxy_authorization]);
    std::string user, pass;
    if (auth.starts_with("Basic ")) {
      const auto encoded = auth.substr(6);
      std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
      const auto [n, used] = boost::beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
      decoded.resize(n);
      // Splitting at the first colon lets the password contain colons: "u:p:q" is user u with
      // password p:q.
      const auto colon = decoded.find(':');
      if (colon != std::string::npos) user = decoded.substr(0, colon), pass = decoded.substr(colon + 1);
    }
    if (!credentials_ok(in, user, pass)) {
      co_await asio::async_write(
          *s, asio::buffer(http_answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n")),
          use_awaitable);
      co_return;
    }
  }
  // Bytes the client sent after the head go upstream first.
  std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::string refused = http_answer(502, "Bad Gateway");
  if (req.method() == http::verb::connect) {
    std::string target(req.target());
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
      co_await asio::async_write(*s, asio::buffer(http_answer(400, "Bad Request")), use_awaitable);
      co_return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1)));
    co_await relay(hub, in, s, "HTTPConnect", target.substr(0, colon), port,
                   "HTTP/1.1 200 Connection established\r\n\r\n", rest, refused);
    co_return;
  }
  std::string target(req.target());
  if (!target.starts_with("http://")) {
    co_await asio::async_write(*s, asio::buffer(http_answer(400, "Bad Request")), use_awaitable);
    co_return;
  }
  // After the scheme, localhost:8080/a gives the authority localhost:8080, the path /a, the host
  // localhost and port 8080. Without a slash, npos makes substr keep everything and the path
  // becomes /.
  auto authority = target.substr(7);
  const auto slash = authority.find('/');
  std::string path = slash == std::string::npos ? "/" : authority.substr(slash);
  authority = authority.substr(0, slash);
  std::uint16_t port = 80;
  std::string host = authority;
  // A closing bracket at the end means a bare IPv6 literal such as [::1], whose last colon does
  // not introduce a port.
  if (const auto colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    port = static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));
  }
  std::string head = std::string(req.method_string()) + " " + path + " HTTP/1.1\r\n";
  for (const auto& field : req) {
    const auto name = std::string(field.name_string());
    if (field.name() == http::field::proxy_authorization || field.name() == http::field::proxy_connection ||
        field.name() == http::field::connection)
      continue;
    head += name + ": " + std::string(field.value()) + "\r\n";
  }
  // Later requests on this connection would be pumped through without rewriting, so the upstream
  // is told to close after one answer.
  head += "Connection: close\r\n\r\n";
  co_await relay(hub, in, s, "HTTP", host, port, {}, head + rest, refused);
}

awaitable<void> serve(Hub& hub, const Inbound& in, tcp::socket socket) {
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  try {
    std::uint8_t first = 0;
    // Peeking leaves the byte in the socket, so the chosen handler still reads the message from
    // its start.
    co_await s->async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, use_awaitable);
    // SOCKS5 opens with its version byte 5, an HTTP method with a letter. An inbound type other
    // than "http" or "socks" takes both; a mismatch drops the client without an answer.
    if (first == 5 && in.type != "http")
      co_await serve_socks(hub, in, s);
    else if (first != 5 && in.type != "socks")
      co_await serve_http(hub, in, s);
  } catch (const std::exception&) {
  }
}

awaitable<void> accept_loop(Hub& hub, const Inbound& in, tcp::acceptor acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(hub, in, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Stops at the first failure; accept loops already spawned for earlier inbounds are not undone.
std::optional<std::string> start_inbounds(asio::io_context& io, Hub& hub) {
  for (const auto& in : hub.config().inbounds) {
    const auto where = in.listen + ":" + std::to_string(in.port);
    const auto ep = parse_listen(in.listen.find(':') != std::string::npos ? "[" + in.listen + "]:" + std::to_string(in.port) : where);
    if (!ep) return "start inbound/" + in.type + "[" + in.tag + "]: listen address " + where;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    // Has to be set before bind to take effect. It lets a restarted process take the port while
    // old connections are still winding down.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return "start inbound/" + in.type + "[" + in.tag + "]: listen tcp " + where + ": bind: " + ec.message();
    hub.log("info", "inbound/" + in.type + "[" + in.tag + "]: tcp server started at " + where);
    asio::co_spawn(io, accept_loop(hub, in, std::move(acceptor)), asio::detached);
  }
  return std::nullopt;
}

// Connects directly; `leaf` is only passed to the hub for counting. The measured time covers
// connecting, sending and waiting for the response head.
awaitable<std::optional<long>> timed_get(Hub& hub, const std::string& leaf, const std::string& url,
                                         std::chrono::milliseconds timeout) {
  if (!url.starts_with("http://")) co_return std::nullopt;
  auto authority = url.substr(7);
  const auto slash = authority.find('/');
  const std::string path = slash == std::string::npos ? "/" : authority.substr(slash);
  authority = authority.substr(0, slash);
  std::string host = authority;
  unsigned short port = 80;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    port = static_cast<unsigned short>(std::stoul(authority.substr(colon + 1)));
  }
  const auto addr = loopback_destination(host);
  if (!addr) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  // The timeout works by closing the socket, which fails the pending operation and lands in the
  // catch. After a cancel the handler may run when the coroutine's locals are gone, so it must
  // check ec before touching socket.
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    co_await socket.async_connect(tcp::endpoint(*addr, port), use_awaitable);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(req), use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    co_await http::async_read_header(socket, buffer, parser, use_awaitable);
    timer.cancel();
    hub.count_outbound(leaf, req.size(), buffer.size());
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  } catch (const std::exception&) {
    timer.cancel();
    co_return std::nullopt;
  }
}

}  // namespace stand_in
