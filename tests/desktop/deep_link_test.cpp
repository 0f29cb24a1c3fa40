/*
 * Follows deep links from raw text to the pending import list. Texts are normalised, filtered by
 * scheme and length and cut to eight, then stored in the state and announced as one deep-link-urls
 * event. The first tests call the text functions on plain strings; the fixture runs first and
 * second launches against a headless shell and reads the events from a recording sink.
 */
#include "desktop/deep_link.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/single_instance.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

TEST(NormalizeUrl, WritesTheUrlBackAsAParserWould) {
  struct Case {
    std::string_view name, in;
    std::optional<std::string> out;
  };
  // Escapes already present stay as they are (%2F is not encoded again), while 节点 becomes its six
  // UTF-8 bytes. Port 99999 is refused because ports end at 65535. A backtick is encoded in the
  // fragment.
  const Case cases[] = {
      {"subscription link unchanged", "clash://install-config?url=https%3A%2F%2Fa.example%2Fs&name=x",
       "clash://install-config?url=https%3A%2F%2Fa.example%2Fs&name=x"},
      {"scheme lower-cased, blanks around dropped", "  Sing-Box://import-remote-profile?url=x \n",
       "sing-box://import-remote-profile?url=x"},
      {"spaces and non-ASCII encoded", "clash://install-config?url=a b&name=节点",
       "clash://install-config?url=a%20b&name=%E8%8A%82%E7%82%B9"},
      {"tabs and line breaks inside are dropped", "clash://in\tstall\n-config", "clash://install-config"},
      {"fragment keeps its own set", "clash://x#a b`c", "clash://x#a%20b%60c"},
      {"no scheme", "install-config?url=x", std::nullopt},
      {"scheme must start with a letter", "1clash://x", std::nullopt},
      {"bad port", "clash://host:99999/x", std::nullopt},
      {"forbidden host character", "clash://ho|st/x", std::nullopt},
      {"bracketed IPv6 host", "clash://[::1]:80/x", "clash://[::1]:80/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_url(c.in), c.out);
  }
}

TEST(StartupDeepLinkTexts, KeepsTheFirstEightAfterDroppingOversizedOnes) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("clash://install-config?url=" + std::to_string(i));
  auto kept = startup_deep_link_texts(ten);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front(), ten[0]);
  EXPECT_EQ(kept.back(), ten[7]);

  std::vector<std::string> with_long = ten;
  // The second text is now 27 + 9000 characters long. It is dropped before the eight are counted,
  // so the kept ones are numbers 0 and 2 to 8 of the ten.
  with_long[1] = "clash://install-config?url=" + std::string(9000, 'a');
  kept = startup_deep_link_texts(with_long);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[1], ten[2]);  // the next one takes the dropped one's place
  EXPECT_EQ(kept.back(), ten[8]);
}

TEST(LaunchUrls, TakesOnlyUrlsOfOurSchemes) {
  const std::vector<std::string> args = {"--headless", "https://example.com", "CLASH://a", "singbox://b", "file.txt"};
  EXPECT_EQ(launch_urls(args), (std::vector<std::string>{"clash://a", "singbox://b"}));
}

class DeepLinkDelivery : public ::testing::Test {
 protected:
  // The sink is set before any test delivers a link, so no event is missed. The shell and the task
  // runtime are declared ahead of the app because it is constructed from them.
  DeepLinkDelivery() {
    app.set_event_sink(&sink);
    app.manage(std::make_unique<AppState>(dir.path(), std::nullopt, StoreData{}));
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : sink.events()) out.push_back(event + " " + payload);
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  testing::RecordingSink sink;
};

TEST_F(DeepLinkDelivery, QueuesAndAnnouncesOnlyTheLatestDelivery) {
  std::vector<std::string> ten;
  // Two more than the limit: the first event must list x/0 to x/7. The second delivery replaces
  // the pending list and is not appended to it, though both are announced.
  for (int i = 0; i < 10; ++i) ten.push_back("clash://x/" + std::to_string(i));
  on_deep_link(app, ten);
  on_deep_link(app, std::vector<std::string>{"sing-box://second"});
  EXPECT_EQ(peek_pending_imports(*app.state()), (std::vector<std::string>{"sing-box://second"}));
  auto events = delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "deep-link-urls [\"clash://x/0\",\"clash://x/1\",\"clash://x/2\",\"clash://x/3\","
                       "\"clash://x/4\",\"clash://x/5\",\"clash://x/6\",\"clash://x/7\"]");
  EXPECT_EQ(events[1], "deep-link-urls [\"sing-box://second\"]");
}

TEST_F(DeepLinkDelivery, NothingIsQueuedWhenNoLinkSurvives) {
  // One link is too long and the other has no scheme. With nothing left the state stays without a
  // list, which differs from holding an empty one.
  on_deep_link(app, std::vector<std::string>{"clash://" + std::string(9000, 'a'), "not a url"});
  EXPECT_FALSE(peek_pending_imports(*app.state()).has_value());
  EXPECT_TRUE(delivered().empty());
}

TEST_F(DeepLinkDelivery, ASecondLaunchIsALinkOnlyWithExactlyOneUrlOfOurSchemes) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool delivered;
  };
  const Case cases[] = {
      {"no arguments", {}, false},
      {"two arguments", {"clash://a", "clash://b"}, false},
      {"a web address", {"https://example.com/sub"}, false},
      {"one link of ours", {"clash://install-config?url=x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events of earlier cases stay in the shared sink, so each case is judged by the increase.
    const auto before = delivered().size();
    on_second_instance(app, platform::SecondLaunch{c.args, "/"});
    EXPECT_EQ(delivered().size() - before, c.delivered ? 1u : 0u);
  }
  // The rejected launches left nothing behind: the list holds the link of the last case alone.
  EXPECT_EQ(peek_pending_imports(*app.state()), (std::vector<std::string>{"clash://install-config?url=x"}));
}

}  // namespace
}  // namespace brevanto
