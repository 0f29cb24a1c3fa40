#include "latency/node_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "latency/loopback_dns.hpp"
#include "latency/node_resolver.hpp"
#include "support/fake_clock.hpp"
#include "support/http_test_server.hpp"

namespace brevanto::latency {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes the
// handshake from the backlog), or a port that refuses them.
class Listener {
 public:
  // With `listening` false the port is bound but not listened on, so connections to it are
  // refused. Holding the socket open keeps the port from being handed to another socket meanwhile.
  explicit Listener(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening) ::listen(fd_, 64);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The counter makes each id differ within one run, and being atomic it also holds for calls from
// several threads. The first call gives "probe1" followed by the fixed digits.
std::string unique_id() {
  static std::atomic<int> n{0};
  return "probe" + std::to_string(++n) + "0123456789abcdef0123456789";
}

ProbeArgs direct(std::string server, std::uint16_t port, std::uint64_t timeout_ms = 2000) {
  // Made once and used twice: the tag has to be derived from the same id that the arguments carry.
  auto id = unique_id();
  return ProbeArgs{.node_id = id, .node_name = "n", .node_tag = probe_node_tag(id), .server = std::move(server),
                   .port = port, .timeout_ms = timeout_ms};
}

TEST(ProbeNodeDirect, ConnectsToLiteralsWithoutAskingResolvers) {
  Listener listener;
  // This resolver would give a working address, so a wrongly sent query would not show in the
  // latency. The query count at the end is what reveals it.
  testing::LoopbackDns dns([](const testing::DnsBytes& q) { return testing::dns_answer(q, {{127, 0, 0, 1}}); });
  testing::FakeClock clock(1'700'000'123'456);
  // The second string serves to pick the second case; its server is replaced below by the
  // bracketed form.
  for (const auto& server : {std::string("127.0.0.1"), std::string("  127.0.0.1 ")}) {
    auto args = direct(server, listener.port());
    args.server_dns = ServerDns{.nameservers = {dns.udp_url()}};
    if (server.front() == ' ') args.server = " [127.0.0.1] ";  // brackets and blanks around a literal
    auto row = probe_node(args, clock);
    EXPECT_EQ(row.method, "tcp");
    EXPECT_TRUE(row.latency_ms) << row.error.value_or("");
    // The time of the test comes from the clock passed in, in milliseconds, which is why a fixed
    // clock gives an exact value.
    EXPECT_EQ(row.tested, 1'700'000'123'456u);
    EXPECT_EQ(row.id, args.node_id);
  }
  EXPECT_EQ(dns.queries(), 0);
}

TEST(ProbeNodeDirect, ResolvesNamesWithTheNodesOwnResolvers) {
  Listener listener;
  testing::LoopbackDns dns([](const testing::DnsBytes& q) { return testing::dns_answer(q, {{127, 0, 0, 1}}); });
  auto args = direct("node-resolved.example", listener.port());
  args.server_dns = ServerDns{.nameservers = {dns.udp_url()}};
  auto row = probe_node(args);
  EXPECT_TRUE(row.latency_ms) << row.error.value_or("");
  // One query is enough: the A answer holds an address, so no AAAA query follows.
  EXPECT_EQ(dns.queries(), 1);
}

TEST(ProbeNodeDirect, ReportsWhyNoConnectionWasMade) {
  Listener closed(false);
  // Answers with rcode 5 (REFUSED) and no records.
  testing::LoopbackDns refusing([](const testing::DnsBytes& q) { return testing::dns_answer(q, {}, 5); });
  {
    auto row = probe_node(direct("127.0.0.1", closed.port()));
    EXPECT_FALSE(row.latency_ms);
    EXPECT_EQ(row.error, "Connection refused");
  }
  {
    // Resolvers fail and the fallback cannot connect either: the note follows
    // whatever the fallback said.
    auto args = direct("127.0.0.1.invalid", closed.port(), 1500);
    args.server_dns = ServerDns{.nameservers = {refusing.udp_url()}};
    auto row = probe_node(args);
    ASSERT_TRUE(row.error);
    EXPECT_TRUE(row.error->ends_with(" (subscription resolvers gave no address)")) << *row.error;
  }
  {
    // Zero time: cached addresses are never tried.
    auto args = direct("cached.example", closed.port(), 0);
    args.server_dns = ServerDns{.nameservers = {refusing.udp_url()}};
    auto servers = parse_dns_server_list(args.server_dns->nameservers);
    // Stored under the key built from the same host and resolver list as in the arguments, so the
    // lookup finds it although the resolver refuses.
    node_dns_cache().put(node_dns_cache_key("cached.example", servers), {"127.0.0.1"});
    EXPECT_EQ(probe_node(args).error, "no address");
    // Without resolvers and with a literal address there is nothing to look up, and the same zero
    // budget is reported as a timeout instead.
    args.server_dns = std::nullopt;
    args.server = "127.0.0.1";
    EXPECT_EQ(probe_node(args).error, "timeout");
  }
}

TEST(ProbeNodeDirect, TriesTheResolvedAddressesInTurn) {
  Listener listener;
  auto args = direct("shared.example", listener.port(), 1200);
  // The cache entry seeded below answers for this resolver, so nothing has to listen on its port.
  args.server_dns = ServerDns{.nameservers = {"udp://127.0.0.1:9"}};
  node_dns_cache().put(node_dns_cache_key("shared.example", parse_dns_server_list(args.server_dns->nameservers)),
                       {"192.0.2.1", "127.0.0.1"});
  auto row = probe_node(args);
  EXPECT_TRUE(row.latency_ms) << row.error.value_or("");
}

TEST(ProbeNodeCore, DelayTestsPreferTheSecondAnswer) {
  struct Case {
    const char* name;
    std::vector<unsigned> statuses;  // the controller's answers in turn
    bool once;
    std::optional<std::uint32_t> latency;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"both answer", {200, 200}, false, 22, std::nullopt},
      {"only the first", {200, 500}, false, 11, std::nullopt},
      {"neither", {503, 500}, false, std::nullopt, "503|500"},
      {"once", {200}, true, 11, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    std::atomic<std::size_t> calls{0};
    server.respond_with([&](const HttpTestRequest& request) {
      const auto i = calls++;
      HttpTestResponse response;
      // Requests past the list get a 500, and the call count at the end catches them as well.
      response.status = i < c.statuses.size() ? c.statuses[i] : 500;
      response.body = R"({"delay":)" + std::to_string(11 * (i + 1)) + "}";
      EXPECT_EQ(request.header("Authorization"), "Bearer s3cret");
      EXPECT_TRUE(request.target.starts_with("/proxies/node-")) << request.target;
      return response;
    });
    // The direct address is a dummy: the latency has to come from the controller's answers.
    auto args = direct("unused", 1);
    args.probe_url = "https://probe.example/204";
    args.controller = controller::clash_api_client_new("127.0.0.1", server.port(), "s3cret");
    // With this access the probe sends a single request, so the first delay is the result.
    if (c.once) args.controller->probe_access = controller::ProbeAccessNone{};
    auto row = probe_node(args);
    EXPECT_EQ(row.method, "clash_api");
    EXPECT_EQ(row.latency_ms, c.latency);
    if (c.error) {
      // Both texts, the first one first, joined by the retry marker.
      ASSERT_TRUE(row.error);
      const auto retry = row.error->find("; retry: ");
      ASSERT_NE(retry, std::string::npos) << *row.error;
      EXPECT_NE(row.error->substr(0, retry).find("503"), std::string::npos);
      EXPECT_NE(row.error->substr(retry).find("500"), std::string::npos);
    } else {
      EXPECT_EQ(row.error, std::nullopt);
    }
    EXPECT_EQ(calls.load(), c.statuses.size());
  }
}

TEST(ProbeNodeCore, ProbeInboundLogsInAsTheNode) {
  struct Case {
    const char* name;
    unsigned status;
    bool right_password;
    std::optional<std::string> error;
  };
  // A status from the node itself, even 404 or 500, proves that it was reached and counts as
  // success. 407 means the proxy refused the login, and 502, 503 and 504 are read as the core
  // failing to reach the node.
  const Case cases[] = {
      {"204", 204, true, std::nullopt},
      {"404 still reaches the node", 404, true, std::nullopt},
      {"refused account", 204, false, "probe failed: the lane refused the account (407)"},
      // The core answers a gateway status when it could not reach the node.
      {"502 from the core", 502, true, "probe failed: the core could not reach the node (502 Bad Gateway)"},
      {"503 from the core", 503, true, "probe failed: the core could not reach the node (503 Service Unavailable)"},
      {"504 from the core", 504, true, "probe failed: the core could not reach the node (504 Gateway Timeout)"},
      {"500 came through the node", 500, true, std::nullopt},
  };
  // The probe goes through the core even when our environment's no_proxy
  // names its host (probe.example would not resolve directly).
  ::setenv("NO_PROXY", "*", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer inbound;  // plays the core's probe inbound, an HTTP proxy
    auto args = direct("unused", 1);
    inbound.respond_with([&](const HttpTestRequest& request) {
      HttpTestResponse response;
      const auto auth = request.header("Proxy-Authorization").value_or("");
      // The test's stand-in refuses by the case, not by the credentials.
      response.status = (c.right_password && !auth.empty()) ? c.status : 407;
      EXPECT_EQ(request.method, "HEAD");
      // A full URL as the request target is what a client sends to an HTTP proxy; a direct request
      // would carry just the path.
      EXPECT_EQ(request.target, "http://probe.example/generate_204");
      return response;
    });
    args.probe_url = "http://probe.example/generate_204";
    // Port 1 stands for the controller's API, while the probe access below names the inbound. The
    // request count shows that the probe used the latter.
    args.controller = controller::clash_api_client_new("127.0.0.1", 1, "");
    args.controller->probe_access = controller::ProbeAccess{.password = "pw", .port = inbound.port()};
    auto row = probe_node(args);
    EXPECT_EQ(row.method, "clash_api");
    EXPECT_EQ(row.error, c.error);
    EXPECT_EQ(row.latency_ms.has_value(), !c.error.has_value());
    // A failed first request ends the probe, while a good one is followed by a second.
    EXPECT_EQ(inbound.request_count(), c.error ? 1u : 2u);
    if (!c.error) {
      const auto auth = inbound.requests().front().header("Proxy-Authorization").value_or("");
      EXPECT_TRUE(auth.starts_with("Basic ")) << auth;
    }
  }
  ::unsetenv("NO_PROXY");
  // Here the inbound itself refuses the connection. The wording after the prefix is left open,
  // since it comes from the failed connection and not from a status.
  Listener closed(false);
  auto args = direct("unused", 1);
  args.probe_url = "http://probe.example/";
  args.controller = controller::clash_api_client_new("127.0.0.1", 1, "");
  args.controller->probe_access = controller::ProbeAccess{.password = "pw", .port = closed.port()};
  auto row = probe_node(args);
  ASSERT_TRUE(row.error);
  EXPECT_TRUE(row.error->starts_with("probe failed: ")) << *row.error;
}

TEST(ProbeNodeCore, ASecondRequestThatNeverAnswersKeepsTheFirstAnswersTime) {
  HttpTestServer inbound;
  std::atomic<int> calls{0};
  inbound.respond_with([&](const HttpTestRequest&) {
    HttpTestResponse response;
    response.status = 204;
    // The first answer comes at once; the second would take 2000 ms against a budget of 600 ms, so
    // it cannot arrive in time.
    if (calls++ > 0) response.delay = 2s;  // past the probe's budget
    return response;
  });
  auto args = direct("unused", 1, 600);
  args.probe_url = "http://probe.example/";
  args.controller = controller::clash_api_client_new("127.0.0.1", 1, "");
  args.controller->probe_access = controller::ProbeAccess{.password = "pw", .port = inbound.port()};
  auto row = probe_node(args);
  ASSERT_TRUE(row.latency_ms) << row.error.value_or("");
  // The bound lies below the 600 ms budget, so a row that counted the wait for the second answer
  // would fail here.
  EXPECT_LT(*row.latency_ms, 400u) << "the node answered at once; waiting for the second answer is no latency";
  EXPECT_EQ(row.error, std::nullopt);
}

// A node that answers every request late is measured at its delay, also when
// the delay leaves the second request too little of the budget.
TEST(ProbeNodeCore, ASlowNodeIsMeasuredAtItsDelayNotTheBudget) {
  struct Case {
    int delay_ms;
    int timeout_ms;
  };
  std::vector<Case> cases;
  // Keeps the delays that fit the timeout: five for 2000 ms, where 2500 is left out, and six for
  // 3000 ms, eleven cases in total.
  for (int timeout : {2000, 3000})
    for (int delay : {300, 900, 1100, 1400, 1800, 2500})
      if (delay < timeout) cases.push_back({delay, timeout});
  // One stand-in probe inbound per case, each answering `delay` late, and
  // every probe side by side.
  std::vector<std::unique_ptr<HttpTestServer>> inbounds;
  std::vector<std::future<LatencyProgress>> rows;
  for (const auto& c : cases) {
    // Held by pointer, so a server stays at its address while the vector grows and earlier probes
    // are already running.
    auto& inbound = *inbounds.emplace_back(std::make_unique<HttpTestServer>());
    inbound.respond_with([delay = c.delay_ms](const HttpTestRequest&) {
      HttpTestResponse response;
      response.status = 204;
      response.delay = std::chrono::milliseconds(delay);
      return response;
    });
    auto args = direct("unused", 1, static_cast<std::uint64_t>(c.timeout_ms));
    args.probe_url = "http://probe.example/";
    args.controller = controller::clash_api_client_new("127.0.0.1", 1, "");
    args.controller->probe_access = controller::ProbeAccess{.password = "pw", .port = inbound.port()};
    // The async policy forces a thread per probe; a deferred one would run at get(), one after
    // another. Capturing `args` by value lets the probe outlive this turn of the loop.
    rows.push_back(std::async(std::launch::async, [args] { return probe_node(args); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms) + " ms, timeout " + std::to_string(c.timeout_ms) + " ms");
    const auto row = rows[i].get();
    ASSERT_TRUE(row.latency_ms) << row.error.value_or("");
    EXPECT_EQ(row.error, std::nullopt);
    // The lower bound allows 5 ms of timer slack. The upper one adds at most 500 ms and at most
    // three quarters of the remaining budget: 300 of 3000 ms allows 800, while 1800 of 2000 ms
    // allows 1950.
    const auto latency = static_cast<int>(*row.latency_ms);
    EXPECT_GE(latency, c.delay_ms - 5);
    // Wide for a loaded machine, yet short of the budget the fault stored.
    EXPECT_LE(latency, c.delay_ms + std::min(500, (c.timeout_ms - c.delay_ms) * 3 / 4));
  }
}

TEST(DurationMs, HoldsAtTheLargestValue) {
  // Fractions are cut, not rounded: 1.999 ms gives 1.
  EXPECT_EQ(duration_ms_u32(1999us), 1u);
  // 60 days are 5,184,000,000 ms, more than 32 bits hold, so the result stops at the largest value
  // instead of wrapping round.
  EXPECT_EQ(duration_ms_u32(std::chrono::hours(24 * 60)), 4294967295u);
}

}  // namespace
}  // namespace brevanto::latency
