/*
 * Starts a bridge server on a loopback port and talks to it over HTTP and WebSocket, checking who
 * is let in, how answers travel back and how events and channel messages reach a socket. The
 * Bridge fixture starts a server for each of its tests and stands in for the commands with its
 * invoke hook, which also counts the calls that get that far. Tests steer the answers by changing
 * large_fill, pieced_change or kept between requests. The last test needs no commands and starts
 * servers of its own to check how a port is chosen.
 */
#include "bridge/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

#include "bridge/secret.hpp"
#include "commands/dispatcher.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "support/bridge_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/wait.hpp"
#include "test_assets.hpp"

namespace brevanto::bridge {
namespace {

using testing::Headers;
using testing::http_request;

// The bridge with a few stand-in commands: `echo_args` answers its
// arguments, `failing_cmd` fails, `streaming` sends three channel messages.

// A kept answer in pieces as the node list's is: more pieces and more bytes
// than one write takes, an empty piece among them, and with `changed` the
// piece of that number different in one byte.
commands::SharedText kept_text(char fill, std::size_t changed = 0) {
  // With its quotes the text has 202 pieces: 198 of 1,000 bytes, one of 1,500,000, one empty and
  // the two quotes, 1,698,002 bytes in all. The quotes make it one JSON string, so fill must be a
  // character that needs no escaping.
  auto text = std::make_shared<PieceText>();
  text->append(std::make_shared<const TextPiece>("\""));
  for (std::size_t i = 1; i <= 200; ++i) {
    std::string piece(i == 100 ? 1'500'000 : 1'000, fill);
    // The loop starts at 1, so the default 0 changes nothing. A change to piece 50 would be lost,
    // because that piece is emptied on the next line.
    if (i == changed) piece[7] = 'z';
    if (i == 50) piece.clear();
    text->append(std::make_shared<const TextPiece>(std::move(piece)));
  }
  text->append(std::make_shared<const TextPiece>("\""));
  return text;
}

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    BridgeOptions options;
    options.secret = secret;
    // Short, so that the silent socket in ASocketMustSendTheSecretFirst is closed long before that
    // test's limit of 4 seconds.
    options.auth_timeout = std::chrono::milliseconds(300);
    // Small enough for a body of 2,048 spaces to be refused, yet above the 911 bytes of the body
    // that is sent in pieces.
    options.max_body_bytes = 1024;
    // The server gets plain pointers to the asset table and the shell; the fixture keeps owning
    // both.
    options.assets = &assets.table();
    BridgeHooks hooks;
    hooks.invoke = [this](commands::Call call) { return invoke(std::move(call)); };
    hooks.shell = shell.get();
    auto started = BridgeServer::start(std::move(options), std::move(hooks));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    server = std::move(*started);
    port = server->port();
  }

  bool invoke(commands::Call call) {
    // Counted before the name is looked at, so unknown commands count too. A test that expects 0
    // therefore proves that no request got as far as this hook.
    ++invoked;
    if (call.name == "echo_args") {
      call.reply(call.args_json);
    } else if (call.name == "large_answer") {
      // 20,002 bytes with the quotes, enough for the answer to be tagged, which the short
      // echo_args answer is not.
      call.reply("\"" + std::string(20'000, large_fill.load()) + "\"");
    } else if (call.name == "pieced_answer") {
      // Several of the pieces a large answer's tag is taken over.
      std::string text(3'500'000, 'p');
      // The first and last of the 3,500,000 bytes become the quotes, so pieced_change must stay
      // between 1 and 3,499,998 to leave the JSON string whole.
      text.front() = text.back() = '"';
      if (const std::size_t at = pieced_change.load(); at != 0) text[at] = 'q';
      call.reply(std::move(text));
    } else if (call.name == "kept_answer") {
      // The kept text of the moment, handed over shared.
      std::lock_guard lock(kept_mutex);
      // The lock is for the pointer, which a test replaces from its own thread while the server is
      // running.
      call.reply_shared(kept);
    } else if (call.name == "failing_cmd") {
      call.reply(std::unexpected(std::string("core error: no core")));
    } else if (call.name == "streaming") {
      // Off the bridge's thread, as a command task would run.
      std::thread([call = std::move(call)] {
        // The thread owns the call and captures nothing of the fixture, so being detached it does
        // not depend on the fixture's lifetime.
        auto args = json::parse_json(call.args_json);
        auto channel = call.open_channel((*args)["onResult"]);
        // A socket id the server does not know ends here, and the caller gets the channel's error
        // as a 400 instead of the messages.
        if (!channel) return call.reply(std::unexpected(channel.error()));
        for (int i = 0; i < 3; ++i) (*channel)->send(R"({"n":)" + std::to_string(i) + "}");
        (*channel)->close();
        call.reply("\"done\"");
      }).detach();
    } else {
      // The call is left unanswered; returning false is what makes the server reply 404 with the
      // command's name.
      return false;
    }
    return true;
  }

  Headers auth() const { return {{"Authorization", "Bearer " + secret}}; }
  // Adds to a copy and replaces nothing, so a name that is already in the list would be there
  // twice.
  Headers with(Headers h, std::string k, std::string v) const {
    h.emplace_back(std::move(k), std::move(v));
    return h;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string secret = *make_bridge_secret();
  TestAssets assets{{{"/index.html", "<!doctype html><p>ui</p>"}, {"/assets/index-1a2b3c4d.js", "console.log(1)"}}};
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  std::atomic<int> invoked{0};
  std::atomic<char> large_fill{'a'};
  std::atomic<std::size_t> pieced_change{0};  // the byte made different; 0 for none
  std::mutex kept_mutex;
  commands::SharedText kept = kept_text('k');
  // Declared after the secret, assets, shell and kept text, so it is destroyed before them; the
  // hook and the options point into those members.
  std::unique_ptr<BridgeServer> server;
  std::uint16_t port = 0;
};

TEST_F(Bridge, RefusesCallsWithoutTheSecretOrFromAnotherSiteAndRunsNothing) {
  struct Case {
    std::string_view name;
    Headers headers;
    unsigned status;
  };
  const std::string other_port = "127.0.0.1:" + std::to_string(port + 1);
  const Case cases[] = {
      {"no secret", {}, 401},
      {"wrong secret", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"secret with a suffix", {{"Authorization", "Bearer " + secret + "0"}}, 401},
      {"secret without Bearer", {{"Authorization", secret}}, 401},
      {"foreign Host (DNS rebinding)", with(auth(), "Host", "evil.example:" + std::to_string(port)), 403},
      {"localhost is not our Host", with(auth(), "Host", "localhost:" + std::to_string(port)), 403},
      {"another port", with(auth(), "Host", other_port), 403},
      {"foreign Origin", with(auth(), "Origin", "http://evil.example"), 403},
      {"null Origin", with(auth(), "Origin", "null"), 403},
      {"our Origin on another port", with(auth(), "Origin", "http://" + other_port), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_request(port, "POST", "/invoke/echo_args", "{}", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
  }
  // The statuses alone would not show this: a command could have run before its caller was
  // refused.
  EXPECT_EQ(invoked, 0);

  auto preflight = http_request(port, "OPTIONS", "/invoke/echo_args", "",
                                {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  // Any error status will do. What matters to a browser is the missing allow header, without which
  // it does not send the cross-site call.
  EXPECT_GE(preflight.status, 400u);
  EXPECT_FALSE(preflight.header("Access-Control-Allow-Origin").has_value());

  // The counterpart to the refusals: the same command with the right secret and Origin goes
  // through, so the cases above failed for the reason they name.
  auto ours = http_request(port, "POST", "/invoke/echo_args", R"({"a":1})", with(auth(), "Origin", origin()));
  EXPECT_EQ(ours.status, 200u);
  EXPECT_EQ(ours.body, R"({"a":1})");
}

TEST_F(Bridge, RepliesWithTheResultOrTheErrorTextAsJson) {
  auto ok = testing::invoke(port, secret, "echo_args", R"({"k":[1,2]})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"k":[1,2]})");  // the command's own JSON text, unchanged
  EXPECT_EQ(ok.header("Content-Type"), "application/json");

  auto failed = testing::invoke(port, secret, "failing_cmd");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, R"("core error: no core")");

  auto unknown = testing::invoke(port, secret, "no_such_command");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"("command no_such_command not found")");

  // Twice the limit of 1,024 bytes set in the fixture.
  auto huge = testing::invoke(port, secret, "echo_args", std::string(2048, ' '));
  EXPECT_EQ(huge.status, 413u);
}

// A large answer carries a tag of its content; a caller naming the tag of
// the answer it holds gets 304 and no body while the answer is the same.
TEST_F(Bridge, ALargeAnswerTheCallerHoldsComesBackAsNotModified) {
  auto small = testing::invoke(port, secret, "echo_args", R"({"k":1})");
  EXPECT_EQ(small.header("ETag"), std::nullopt);

  auto first = testing::invoke(port, secret, "large_answer");
  ASSERT_EQ(first.status, 200u);
  const auto tag = first.header("ETag");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->size(), 34u);  // 32 hex digits, quoted
  EXPECT_EQ(testing::invoke(port, secret, "large_answer").header("ETag"), tag);  // the same content, the same tag

  const auto held = [&](const std::string& value) {
    return testing::http_request(port, "POST", "/invoke/large_answer", "{}",
                                 with(auth(), "If-None-Match", value));
  };
  // Four ways to name the held answer: the tag itself, its weak form, a list that contains it, and
  // the star that matches whatever there is.
  for (const auto& value : {*tag, "W/" + *tag, "\"other\", " + *tag, std::string("*")}) {
    SCOPED_TRACE(value);
    auto same = held(value);
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("ETag"), tag);
  }
  EXPECT_EQ(held("\"other\"").status, 200u);

  // The answer changed: the old tag gets the new body and its new tag.
  large_fill = 'b';
  auto changed = held(*tag);
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, "\"" + std::string(20'000, 'b') + "\"");
  EXPECT_NE(changed.header("ETag"), tag);
  // One echo_args call, two plain large ones, four answered with 304, one with a foreign tag and
  // one after the change. A 304 saves sending the body, not running the command.
  EXPECT_EQ(invoked, 9);  // every call ran the command

  // An answer of several pieces: a change in any one of them changes the tag.
  const auto pieced_tag = [&] { return testing::invoke(port, secret, "pieced_answer").header("ETag"); };
  const auto unchanged = pieced_tag();
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->size(), 34u);
  EXPECT_EQ(pieced_tag(), unchanged);
  // Insertion fails for a tag already seen, so each changed text must differ from the original and
  // from the other changed texts as well.
  std::set<std::string> tags{*unchanged};
  for (const std::size_t at : {std::size_t{1}, std::size_t{1} << 20, std::size_t{3'000'000}}) {
    pieced_change = at;
    const auto tag_after = pieced_tag();
    ASSERT_TRUE(tag_after.has_value());
    EXPECT_TRUE(tags.insert(*tag_after).second) << "byte " << at;
  }
}

// A shared answer goes out as its kept text, tagged as any large answer is
// (the same text keeps its tag), and as 304 to a caller holding it; a new
// kept text gets its own tag.
TEST_F(Bridge, ASharedAnswerIsSentAsItsKeptTextWithItsTag) {
  const std::string text = kept->joined();
  auto first = testing::invoke(port, secret, "kept_answer");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, text);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const auto tag = first.header("ETag");
  ASSERT_TRUE(tag.has_value());
  auto again = testing::invoke(port, secret, "kept_answer");
  EXPECT_EQ(again.body, text);
  EXPECT_EQ(again.header("ETag"), tag);
  auto held = testing::http_request(port, "POST", "/invoke/kept_answer", "{}", with(auth(), "If-None-Match", *tag));
  EXPECT_EQ(held.status, 304u);
  EXPECT_EQ(held.body, "");

  {
    std::lock_guard lock(kept_mutex);
    // Piece 150 differs in its eighth byte and the length stays the same, so only a tag taken over
    // the content can tell the two texts apart. The piece lies behind both the empty one and the
    // large one.
    kept = kept_text('k', 150);
  }
  auto changed = testing::http_request(port, "POST", "/invoke/kept_answer", "{}", with(auth(), "If-None-Match", *tag));
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, kept->joined());
  // Makes sure the texts really differ, or the new tag would prove nothing.
  EXPECT_NE(changed.body, text);
  EXPECT_NE(changed.header("ETag"), tag);
}

TEST_F(Bridge, ABodySentInPiecesArrivesWholeAndTheNextCallOnTheConnectionFollows) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // Built by hand so that the test decides where one write ends and the next begins.
  auto request = [&](const std::string& args) {
    return "POST /invoke/echo_args HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + secret + "\r\nContent-Length: " + std::to_string(args.size()) +
           "\r\n\r\n" + args;
  };
  const std::string first_args = R"({"text":")" + std::string(900, 'x') + R"("})";
  const std::string second_args = R"({"second":true})";
  const std::string first = request(first_args);
  // The length of the header with its blank line, which makes head + 10 the tenth byte of the
  // body.
  const std::size_t head = first.size() - first_args.size();

  // A cut-off body is never handed to a command.
  {
    auto cut = testing::RawConnection::open(port);
    ASSERT_TRUE(cut);
    cut->send(first.substr(0, head + 100));
  }

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // Part of the body comes with the header, the rest later in two pieces;
  // the last also carries the whole next request.
  const std::string pieces[] = {first.substr(0, head + 10), first.substr(head + 10, 400),
                                first.substr(head + 410) + request(second_args)};
  // The 911 body bytes go out as 10 behind the header, then 400, then 501 with the second request
  // right after them. A server that drops what it read past the first body would never answer the
  // second call.
  for (const auto& piece : pieces) {
    asio::write(socket, asio::buffer(piece));
    // Gives each piece time to arrive by itself; written back to back, TCP could deliver them as
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Shared by both reads, because reading the first reply may already take in bytes of the second.
  // A fresh buffer for each would lose them.
  boost::beast::flat_buffer buffer;
  for (const auto& expected : {first_args, second_args}) {
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), expected);
    EXPECT_TRUE(reply.keep_alive());
  }
  // Exactly the two whole requests; had the cut-off one reached the command, this would be 3.
  EXPECT_EQ(invoked, 2);
}

TEST_F(Bridge, ServesTheUiFilesToAnyoneWithOurHost) {
  // No file has this name, so the page itself answers, and without the secret being sent.
  auto page = http_request(port, "GET", "/nodes");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<!doctype html><p>ui</p>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_TRUE(page.header("Content-Security-Policy").has_value());
  // The policy has to name the port the server really got, or the browser would stop the page from
  // opening its socket.
  EXPECT_NE(page.header("Content-Security-Policy")->find("ws://127.0.0.1:" + std::to_string(port)), std::string::npos);

  auto script = http_request(port, "GET", "/assets/index-1a2b3c4d.js");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");

  EXPECT_EQ(http_request(port, "GET", "/", "", {{"Host", "evil.example"}}).status, 403u);
}

TEST_F(Bridge, ASocketMustSendTheSecretFirst) {
  struct Case {
    std::string_view name;
    std::optional<std::string> first;  // none: say nothing
  };
  const Case cases[] = {
      {"silence", std::nullopt},
      {"wrong secret", R"({"auth":"nope"})"},
      {"not the auth message", R"({"hello":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WsClient ws;
    ASSERT_TRUE(ws.connect(port));
    if (c.first) ws.send(*c.first);
    const auto start = std::chrono::steady_clock::now();
    // An empty result can also mean that the read ran out of its 5 seconds. The closed() check and
    // the 4 second limit below show that the server ended the connection.
    EXPECT_FALSE(ws.read(std::chrono::seconds(5)).has_value());
    EXPECT_TRUE(ws.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }

  testing::WsClient foreign;
  // Here the handshake itself fails, before there is a socket that could send the secret.
  EXPECT_FALSE(foreign.connect(port, {{"Origin", "http://evil.example"}}));
}

TEST_F(Bridge, EventsAndChannelMessagesArriveInOrder) {
  testing::WsClient ws;
  ASSERT_TRUE(ws.connect(port, {{"Origin", origin()}}));
  auto ready = ws.authenticate(secret);
  ASSERT_TRUE(ready.has_value());
  auto hello = json::parse_json(*ready);
  ASSERT_TRUE(hello && (*hello)["ready"] == true);
  // A command can only address its channel with this id, which the server hands out once the
  // secret was accepted.
  const std::string socket_id = (*hello)["socket"].get<std::string>();

  // All 50 are sent before the first is read, so they have to queue up without loss or reordering.
  for (int i = 0; i < 50; ++i) server->emit("core-status-changed", std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    auto m = ws.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, R"({"event":"core-status-changed","payload":)" + std::to_string(i) + "}");
  }

  auto reply = testing::invoke(port, secret, "streaming",
                               R"({"onResult":{"socket":")" + socket_id + R"(","channel":7}})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "\"done\"");
  for (int i = 0; i < 3; ++i) {
    // The index is the server's count within the channel and n is the command's own number; they
    // agree because both start at 0.
    EXPECT_EQ(ws.read(), R"({"channel":7,"index":)" + std::to_string(i) + R"(,"message":{"n":)" + std::to_string(i) + "}}");
  }
  // Closing takes the next index after the messages 0 to 2, so a reader can tell whether one is
  // missing before the end.
  EXPECT_EQ(ws.read(), R"({"channel":7,"index":3,"end":true})");

  auto stray = testing::invoke(port, secret, "streaming", R"({"onResult":{"socket":"s999","channel":1}})");
  EXPECT_EQ(stray.status, 400u);
  EXPECT_EQ(stray.body, R"("unknown socket")");
}

TEST_F(Bridge, WindowOperationsNeedTheSecretAndActOnTheWindow) {
  auto window = [&](std::string op, std::string body) {
    return http_request(port, "POST", "/window/" + op, std::move(body), auth());
  };
  EXPECT_EQ(http_request(port, "POST", "/window/inner_size", "{}").status, 401u);
  EXPECT_EQ(window("set_min_size", R"({"width":320,"height":480})").status, 200u);
  EXPECT_EQ(window("set_size", R"({"width":420,"height":720})").body, "null");
  // Reads back what set_size stored just before, so the order of these calls matters.
  EXPECT_EQ(window("inner_size", "").body, R"({"width":420,"height":720})");
  EXPECT_EQ(window("is_maximized", "").body, "false");
  EXPECT_EQ(window("set_max_size", "null").status, 200u);
  EXPECT_EQ(window("set_resizable", R"({"resizable":true})").status, 200u);
  EXPECT_EQ(window("app_version", "").body, "\"1.0.47\"");
  EXPECT_EQ(window("current_monitor", "").body,
            R"({"name":"headless","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})");
  EXPECT_EQ(window("open_file_dialog", R"({"title":"t","filters":[{"name":"YAML","extensions":["yaml"]}]})").body,
            "null");
  EXPECT_EQ(window("has_file_dialog", "").body, "false");  // so the page offers its own file input
  EXPECT_EQ(window("open_url", R"({"url":"https://example.com"})").status, 200u);
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "clash://x"}) {
    // The bodies are well formed, so the answer is 403 for a refused scheme rather than 400.
    EXPECT_EQ(window("open_url", R"({"url":")" + bad + "\"}").status, 403u) << bad;
  }
  EXPECT_EQ(window("announce", R"({"text":"Core started"})").body, "null");
  // The text missing, the text not a string, and a body that is not an object.
  for (std::string bad : {R"({})", R"({"text":7})", R"("Core started")"}) {
    EXPECT_EQ(window("announce", bad).status, 400u) << bad;
  }
  EXPECT_EQ(window("set_size", R"({"width":-5,"height":1})").status, 400u);
  // A 404 because the operation is unknown, whatever the body holds.
  EXPECT_EQ(window("set_position", "{}").status, 404u);
}

TEST(BridgeStart, ATakenPortFailsUnlessAnotherMayBeTaken) {
  BridgeOptions first_options;
  first_options.secret = *make_bridge_secret();
  auto first = BridgeServer::start(first_options, {});
  ASSERT_TRUE(first.has_value());

  BridgeOptions same = first_options;
  // The first server is still held, so its port stays taken for both attempts below.
  same.port = (*first)->port();
  auto refused = BridgeServer::start(same, {});
  ASSERT_FALSE(refused.has_value());
  // Only the beginning is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(refused.error().starts_with("address in use")) << refused.error();

  // The same taken port is asked for again; with the flag set, the start succeeds on a different
  // one.
  same.any_port_if_taken = true;
  auto moved = BridgeServer::start(same, {});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_NE((*moved)->port(), (*first)->port());
}

}  // namespace
}  // namespace brevanto::bridge
