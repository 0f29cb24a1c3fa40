#include "subscription/subscription_view.hpp"

#include <gtest/gtest.h>

#include "domain/subscription_json.hpp"
#include "subscription/base64.hpp"

namespace brevanto::subscription {
namespace {

namespace src = subscription_source;

TEST(SourceDisplay, DescribesEachSourceInAFewWords) {
  const std::string vmess = "vmess://" + encode_base64(R"({"v":"2","ps":"n","add":"v.example","port":"443",)"
                                                       R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"tcp"})");
  const std::string ss_body = "ss://" + encode_base64("aes-256-gcm:secret@s.example:8388") + "#n";
  const std::string utf8_url = "中文中文中文中文中文中文中文中文中文中文";  // 60 bytes, no scheme
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string_view name;
    SubscriptionSource source;
    std::string display;
  };
  const Case cases[] = {
      {"bare host", src::Url{"HTTPS://Example.COM"}, "https://example.com/"},
      {"bare host with query", src::Url{"https://example.com?token=secret"}, "https://example.com/?…"},
      {"credentials, port and fragment", src::Url{"https://user:pw@example.com:8443/sub#frag"},
       "https://example.com/sub"},
      {"24-byte path", src::Url{"https://e.com/" + std::string(23, 'p')}, "https://e.com/" + std::string(23, 'p')},
      {"25-byte path", src::Url{"https://e.com/" + std::string(24, 'p')},
       "https://e.com/" + std::string(23, 'p') + "…"},
      {"encoded path", src::Url{"http://e.com/a b/./x/../é"}, "http://e.com/a%20b/%C3%A9"},
      {"other scheme", src::Url{"sub://Host.example/p?q"}, "sub://Host.example/p?…"},
      {"no host", src::Url{"mailto:me"}, "mailto://?me"},
      {"unreadable, 48 bytes", src::Url{std::string(48, 'x')}, std::string(48, 'x')},
      {"unreadable, 49 bytes", src::Url{std::string(49, 'x')}, std::string(48, 'x') + "…"},
      {"unreadable, cut on a character", src::Url{utf8_url}, utf8_url.substr(0, 48) + "…"},
      {"file", src::File{"/home/u/configs/clash.yaml"}, "clash.yaml"},
      {"folder", src::File{"/home/u/configs/"}, "configs"},
      {"root", src::File{"/"}, "/"},
      {"text", src::Text{"\n \t\n  # first line \nsecond"}, "# first line"},
      {"long text", src::Text{std::string(49, 'a')}, std::string(48, 'a') + "…"},
      {"48 wide characters", src::Text{repeat("é", 48)}, repeat("é", 48)},
      {"49 wide characters", src::Text{repeat("é", 49)}, repeat("é", 48) + "…"},
      {"blank text", src::Text{" \n\n "}, "pasted config"},
      // Credentials are masked before the cut: one cut before its "@" would
      // otherwise show whole.
      {"tuic link", src::Text{"tuic://11111111-2222-3333-4444-5555555555bb:pw-SECRET@t.example:443?alpn=h3#n"},
       "tuic://***@t.example:443?alpn=h3#n"},
      {"long trojan link", src::Text{"trojan://pw-SECRET-1" + std::string(40, 'x') + "@t.example:443?sni=s"},
       "trojan://***@t.example:443?sni=s"},
      {"secret query values", src::Text{"hy2://h.example/?obfs-password=SECRET&auth=SECRET2"},
       "hy2://h.example/?obfs-password=***&auth=***"},
      {"whole-body links", src::Text{vmess + " " + ss_body}, "vmess://*** ss://***#n"},
      {"links in a line", src::Text{"see vless://u@v.example:443 and X+1.y://a:b@c"}, "see vless://***@v.example:443 and X+1.y://***@c"},
      {"unreadable url with a link", src::Url{"not a url: trojan://" + std::string(60, 's') + "@t.example"},
       "not a url: trojan://***@t.example"},
      {"form node", src::Node{}, "manual node"},
      {"link", src::Node{"  vless://uuid@v.example:443?security=tls#name  "}, "vless://v.example:443"},
      {"ipv6 link", src::Node{"trojan://a@b@[2001:db8::1]:443/?x#y"}, "trojan://[2001:db8::1]:443"},
      {"vmess body", src::Node{vmess}, "vmess://v.example:443"},
      {"whole-body shadowsocks", src::Node{ss_body}, "ss://s.example:8388"},
      {"unreadable body", src::Node{"vmess://c2VjcmV0"}, "vmess://…"},
      {"no scheme", src::Node{std::string(41, 'n')}, std::string(40, 'n') + "…"},
      {"custom", src::Custom{.content = "{}", .kind = CustomConfigKind::Mihomo}, "mihomo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_display(c.source), c.display);
  }
}

Subscription sample(SubscriptionSource source) {
  return Subscription{.id = "id1",
                      .name = "Mine",
                      .source = std::move(source),
                      .last_update = 1700000000,
                      .node_count = 3,
                      .enabled = true,
                      .skipped_count = 1,
                      .via_proxy = true,
                      .auto_update = true,
                      .auto_update_interval_min = 0,
                      .traffic = SubscriptionTraffic{.upload = 5},
                      .user_agent = "ua"};
}

TEST(SubscriptionSourceSummary, CopiesTheRecordWithTheSourceDescribed) {
  const auto row =
      subscription_source_summary(sample(src::Custom{.content = "proxies: []", .kind = CustomConfigKind::Mihomo}));
  EXPECT_EQ(row.source_kind, "custom");
  EXPECT_EQ(row.source_display, "mihomo");
  EXPECT_EQ(row.custom_kind, CustomConfigKind::Mihomo);
  EXPECT_EQ(row.auto_update_interval_min, 1u);
  EXPECT_EQ(row.traffic, (SubscriptionTraffic{.upload = 5}));
  EXPECT_EQ(subscription_summary_to_json(row),
            R"({"id":"id1","name":"Mine","source_kind":"custom","source_display":"mihomo","custom_kind":"mihomo",)"
            R"("last_update":1700000000,"node_count":3,"enabled":true,"format":null,"skipped_count":1,)"
            R"("auto_update":true,"auto_update_interval_min":1,"traffic":{"upload":5}})");
  auto five = sample(src::Url{"https://e.com"});
  five.auto_update_interval_min = 5;
  EXPECT_EQ(subscription_source_summary(five).auto_update_interval_min, 5u);
  EXPECT_EQ(subscription_source_summary(five).custom_kind, std::nullopt);
}

TEST(SubscriptionView, PutsTheSourceUnderItsOneKey) {
  EXPECT_EQ(subscription_detail_to_json(subscription_view(sample(src::File{"/a/b.yaml"}))),
            R"({"id":"id1","name":"Mine","source_kind":"file","url":null,"path":"/a/b.yaml","last_update":1700000000,)"
            R"("node_count":3,"enabled":true,"format":null,"skipped_count":1,"via_proxy":true,"auto_update":true,)"
            R"("auto_update_interval_min":1,"traffic":{"upload":5},"user_agent":"ua"})");

  const auto custom =
      subscription_view(sample(src::Custom{.content = "mixed-port: 1", .kind = CustomConfigKind::Xray}));
  EXPECT_EQ(custom.custom_kind, CustomConfigKind::Xray);
  EXPECT_EQ(custom.content, "mixed-port: 1");
  EXPECT_FALSE(custom.url || custom.path || custom.uri || custom.node);

  const auto url = subscription_view(sample(src::Url{"https://e.com/s"}));
  EXPECT_EQ(url.url, "https://e.com/s");
  EXPECT_EQ(url.source_kind, "url");
  const auto text = subscription_view(sample(src::Text{"ss://x"}));
  EXPECT_EQ(text.content, "ss://x");
  const auto node = subscription_view(sample(src::Node{"trojan://p@h:1"}));
  EXPECT_EQ(node.uri, "trojan://p@h:1");
  EXPECT_EQ(subscription_view(sample(src::Node{})).uri, std::nullopt);
}

}  // namespace
}  // namespace brevanto::subscription
