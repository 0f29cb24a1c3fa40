// Slow servers never freeze the program: fetches from servers that trickle
// or say nothing run side by side, each to its own time limit, while every
// other command answers at once.
#include <future>
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/http_test_server.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST_F(ProgramTest, CommandsAnswerAtOnceWhileEightFetchesWaitOnSlowServers) {
  testing::HttpTestServer trickling;  // one byte a second, far from done at the fetch's limit
  trickling.respond("/sub", {.body = std::string(200, '#'), .chunk_size = 1, .chunk_delay = 1s});
  testing::HttpTestServer silent;  // takes the request and says nothing
  silent.respond("/sub", {.body = "late", .delay = 600s});
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  // "Update all" over eight such subscriptions: more than the program has
  // threads for its commands.
  constexpr int k_fetches = 8;
  struct Fetch {
    std::future<testing::HttpReply> reply;
    Clock::duration took{};
  };
  std::vector<Fetch> fetches(k_fetches);
  const auto started = Clock::now();
  for (int i = 0; i < k_fetches; ++i) {
    auto& server = i % 2 ? silent : trickling;
    const auto args = Json{{"url", server.url("/sub?n=" + std::to_string(i))}}.dump();
    fetches[i].reply = std::async(std::launch::async, [this, args, &f = fetches[i], started] {
      auto reply = testing::http_request(attached.port, "POST", "/invoke/add_subscription_url", args,
                                         {{"Authorization", "Bearer " + attached.secret}}, 120s);
      f.took = Clock::now() - started;
      return reply;
    });
  }
  ASSERT_TRUE(testing::wait_until([&] { return trickling.request_count() + silent.request_count() == k_fetches; },
                                  20s))
      << "every fetch reached its server at once, none waited for another";

  // The fetches are all under way: other commands answer at once. The
  // bound is loose for loaded sanitizer runs; a held thread made it 44 s.
  for (int i = 0; i < 5; ++i) {
    const auto asked = Clock::now();
    const auto settings = call("get_settings");
    const auto took = Clock::now() - asked;
    ASSERT_EQ(settings.status, 200u) << settings.body;
    EXPECT_LT(took, 3s) << "get_settings waited behind the fetches";
  }
  for (auto& f : fetches) EXPECT_EQ(f.reply.wait_for(0s), std::future_status::timeout) << "a fetch ended early";

  // Each fetch ends by its own time limit, with its own time-out text.
  for (auto& f : fetches) {
    const auto reply = f.reply.get();
    EXPECT_EQ(reply.status, 400u);
    const auto answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_string()) << reply.body;
    const auto error = answer.get<std::string>();
    EXPECT_TRUE(error.starts_with("fetch failed: ")) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_GT(f.took, 40s);
    EXPECT_LT(f.took, 75s) << "a fetch waited for a thread before its own time began";
  }
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
