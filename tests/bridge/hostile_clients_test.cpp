// The bridge against local processes that do not have the secret: they get
// their answer from the header alone, cannot hold every connection and
// cannot fill the log; and against holders of the secret whose bodies are
// large or slow. (Running out of descriptors is probed on the whole
// program.)
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/request_screen.hpp"
#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "support/bridge_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_tcp.hpp"
#include "support/wait.hpp"
#include "test_assets.hpp"

namespace brevanto::bridge {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// `echo_args` answers its arguments; `hold_call` answers once released.
class HostileClients : public ::testing::Test {
 protected:
  void start(BridgeOptions options = {}) {
    options.secret = secret;
    options.assets = &assets.table();
    BridgeHooks hooks;
    hooks.knows_command = [](std::string_view name) { return name == "echo_args" || name == "hold_call"; };
    hooks.invoke = [this](commands::Call call) {
      if (call.name == "hold_call") {
        ++holding;
        std::thread([call = std::move(call), released = released] {
          released.wait();
          call.reply("null");
        }).detach();
      } else {
        call.reply(call.args_json);
      }
      return true;
    };
    auto started = BridgeServer::start(std::move(options), std::move(hooks));
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    port = server->port();
  }

  void TearDown() override {
    release.set_value();
    if (server) server->stop();
  }

  std::string head(std::string_view method, std::string_view target, std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(extra) + "\r\n";
  }

  bool echo_works() const { return testing::invoke(port, secret, "echo_args", R"({"a":1})").body == R"({"a":1})"; }

  std::string secret = *make_bridge_secret();
  TestAssets assets{{{"/index.html", "<p>ui</p>"}}};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  std::unique_ptr<BridgeServer> server;
  std::uint16_t port = 0;
};

TEST_F(HostileClients, AnswersFromTheHeaderAloneAndReadsNoBodyBeforeTheSecret) {
  BridgeOptions options;
  options.max_body_bytes = 1 << 20;
  start(options);
  const std::string big = "Content-Length: 33554432\r\n";
  const std::string auth = "Authorization: Bearer " + secret + "\r\n";
  struct Case {
    std::string_view name;
    std::string request;  // a header announcing 32 MiB, none of which is sent
    unsigned status;
  };
  const Case cases[] = {
      {"no secret", head("POST", "/invoke/echo_args", big), 401},
      {"wrong secret", head("POST", "/invoke/echo_args", big + "Authorization: Bearer 00\r\n"), 401},
      {"foreign Origin", head("POST", "/invoke/echo_args", big + auth + "Origin: http://evil.example\r\n"), 403},
      {"GET of a command", head("GET", "/invoke/echo_args", big + auth), 405},
      {"PUT of a file", head("PUT", "/index.html", big), 405},
      {"unknown command", head("POST", "/invoke/no_such_command", big + auth), 404},
      {"over the body limit", head("POST", "/invoke/echo_args", big + auth), 413},
      {"window body over its limit", head("POST", "/window/set_size", big + auth), 413},
      {"no secret, chunked", head("POST", "/invoke/echo_args", "Transfer-Encoding: chunked\r\n"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::open(port);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->send(c.request), c.request.size());
    EXPECT_EQ(conn->read_status(2s), c.status);
    EXPECT_TRUE(conn->closed_within(4s)) << "the unread body is never taken as the next request";
  }
  EXPECT_TRUE(echo_works());
}

TEST_F(HostileClients, AnOversizedHeaderGets431AndASlowOneIsClosed) {
  BridgeOptions options;
  options.header_timeout = 300ms;
  start(options);

  auto big = RawConnection::open(port);
  ASSERT_TRUE(big);
  big->send(head("GET", "/", "X-Filler: " + std::string(k_max_header_bytes, 'a') + "\r\n"));
  EXPECT_EQ(big->read_status(), 431u);
  EXPECT_TRUE(big->closed_within(2s));

  auto slow = RawConnection::open(port);
  auto idle = RawConnection::open(port);
  ASSERT_TRUE(slow && idle);
  slow->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:");  // and nothing more
  EXPECT_TRUE(slow->closed_within(3s));
  EXPECT_TRUE(idle->closed_within(3s));

  // A kept-alive connection gets the same time between its requests.
  auto kept = RawConnection::open(port);
  ASSERT_TRUE(kept);
  kept->send(head("GET", "/"));
  EXPECT_EQ(kept->read_status(), 200u);
  EXPECT_TRUE(kept->closed_within(3s));
}

TEST_F(HostileClients, AtTheConnectionCapTheOldestIdleStrangerMakesRoom) {
  BridgeOptions options;
  options.max_connections = 4;
  start(options);

  std::vector<RawConnection> idle;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  ASSERT_TRUE(testing::wait_until([&] { return echo_works(); }, 2s));  // the page's call still gets in
  EXPECT_TRUE(idle[0].closed_within(2s)) << "the oldest idle connection made room";
  EXPECT_FALSE(idle[3].closed_within(50ms));

  // Connections busy with a call are never pushed out; with nothing left to
  // close, a newcomer is turned away instead.
  std::vector<std::future<testing::HttpReply>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return testing::invoke(port, secret, "hold_call"); }));
  }
  ASSERT_TRUE(testing::wait_until([&] { return holding.load() == 4; }, 5s));
  auto newcomer = RawConnection::open(port);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(newcomer->closed_within(2s));
  release.set_value();
  release = {};  // TearDown's release goes to a fresh promise
  for (auto& h : held) EXPECT_EQ(h.get().status, 200u);
}

TEST_F(HostileClients, RefusalsAndMissesDoNotFloodTheLog) {
  start();
  testing::clear_app_log();
  const std::string long_path = "/" + std::string(15 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    // Misses are the page's own routes: answered with index.html, unlogged.
    ASSERT_EQ(testing::http_request(port, "GET", long_path).status, 200u);
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(testing::http_request(port, "POST", "/invoke/echo_args" + long_path.substr(0, 4000)).status, 401u);
  }
  const auto lines = testing::app_log_messages("bridge");
  EXPECT_LE(lines.size(), 1u);
  for (const auto& line : lines) EXPECT_LT(line.size(), 300u) << line;
  EXPECT_TRUE(testing::app_log_messages("assets").empty());
}

// Holders of the secret: large bodies share one bound on the bytes held at
// once, and the page's calls never meet it.
TEST_F(HostileClients, LargeBodiesShareABoundThatThePagesCallsNeverMeet) {
  BridgeOptions options;
  options.max_body_bytes = 4 << 20;
  options.max_body_bytes_in_flight = 6 << 20;
  start(options);
  const std::string auth = "Authorization: Bearer " + secret + "\r\n";
  const std::string body(3 << 20, 'x');
  auto first = RawConnection::open(port);
  ASSERT_TRUE(first);
  const auto request =
      head("POST", "/invoke/hold_call", auth + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  ASSERT_EQ(first->send(request, 10s), request.size());
  ASSERT_TRUE(testing::wait_until([&] { return holding.load() == 1; }, 10s));  // its body is with the command

  // A second large body finds no room, and hears so before sending a byte of it.
  auto second = RawConnection::open(port);
  ASSERT_TRUE(second);
  second->send(head("POST", "/invoke/echo_args", auth + "Content-Length: 4194304\r\n"));
  EXPECT_EQ(second->read_status(2s), 503u);
  EXPECT_TRUE(echo_works()) << "a small body always passes";

  // Once the first call has answered, its bytes are free again.
  release.set_value();
  release = {};  // TearDown's release goes to a fresh promise
  EXPECT_EQ(first->read_status(5s), 200u);
  const std::string large_args = "\"" + std::string(3 << 20, 'y') + "\"";
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::invoke(port, secret, "echo_args", large_args).body.size() == large_args.size(); }, 5s));
}

// Slow bodies: each ends at its deadline, and at the connection cap one that
// has taken more than a second gives way to the page.
TEST_F(HostileClients, ASlowBodyMeetsItsDeadlineAndGivesWayToThePage) {
  BridgeOptions options;
  options.max_connections = 4;
  options.body_timeout = 2500ms;
  start(options);
  const std::string auth = "Authorization: Bearer " + secret + "\r\n";
  std::vector<RawConnection> slow;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c);
    c->send(head("POST", "/invoke/echo_args", auth + "Content-Length: 100\r\n") + "{");
    slow.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(echo_works());
  EXPECT_TRUE(slow[0].closed_within(1s)) << "the oldest slow body made room";
  // The others are closed at their deadline, though they keep sending.
  for (std::size_t i = 1; i < slow.size(); ++i) slow[i].send("1");
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_TRUE(slow[i].closed_within(4s)) << i;
}

// At the cap with nothing yet to close, a newcomer waits for room rather
// than taking it from a connection whose request is still on its way.
TEST_F(HostileClients, AtTheCapANewcomerWaitsInsteadOfCuttingOffARequestOnItsWay) {
  BridgeOptions options;
  options.max_connections = 4;
  start(options);
  const std::string auth = "Authorization: Bearer " + secret + "\r\n";
  std::vector<RawConnection> slow;  // young bodies: not to be closed yet
  for (int i = 0; i < 3; ++i) {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c);
    c->send(head("POST", "/invoke/echo_args", auth + "Content-Length: 100\r\n") + "{");
    slow.push_back(std::move(*c));
  }
  auto page = RawConnection::open(port);
  ASSERT_TRUE(page);
  std::this_thread::sleep_for(5ms);  // accepted, its request not yet written
  auto newcomer = RawConnection::open(port);
  ASSERT_TRUE(newcomer);
  std::this_thread::sleep_for(15ms);
  page->send(head("POST", "/invoke/echo_args", auth + "Content-Length: 2\r\n") + "{}");
  EXPECT_EQ(page->read_status(2s), 200u) << "the page's connection was closed to make room";
  // The page's connection, idle once answered, makes room in its turn.
  newcomer->send(head("GET", "/"));
  EXPECT_EQ(newcomer->read_status(2s), 200u);
}

TEST(RequestScreen, TheWebSocketAuthMessageIsExactlyTheSecret) {
  const std::string secret(64, 'a');
  EXPECT_TRUE(auth_message_matches(R"({"auth":")" + secret + R"("})", secret));
  const std::string refused[] = {R"({"auth":"aa"})", R"({"auth":")" + secret + R"(","x":1})", R"(["auth"])",
                                 R"({"auth":1})", R"({"auth":")" + secret, ""};
  for (const auto& text : refused) {
    EXPECT_FALSE(auth_message_matches(text, secret)) << text;
  }
}

}  // namespace
}  // namespace brevanto::bridge
