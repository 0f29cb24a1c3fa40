#include "http/upstream_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "log/app_log.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::http {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup_in(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

class FakeSystemProxy final : public platform::SystemProxy {
 public:
  explicit FakeSystemProxy(std::expected<platform::ProxySetting, std::string> setting) : setting_(std::move(setting)) {}
  std::expected<platform::ProxySetting, std::string> read() override { return setting_; }
  std::expected<void, std::string> write(const platform::ProxySetting&) override {
    return std::unexpected(std::string("read only"));
  }

 private:
  std::expected<platform::ProxySetting, std::string> setting_;
};

platform::ProxySetting manual(platform::ProxyEndpoint http, platform::ProxyEndpoint https = {},
                              platform::ProxyEndpoint socks = {}) {
  return {.enabled = true, .http = std::move(http), .https = std::move(https), .socks = std::move(socks)};
}

TEST(FindUpstreamProxy, TakesTheEnvironmentInOrderThenTheDesktopSetting) {
  const platform::ProxySetting desktop = manual({"10.0.0.1", 3128});
  struct Case {
    std::string_view name;
    Env env;
    std::optional<std::string> url;
    std::string origin;
  };
  const Case cases[] = {
      {"upper case https first", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "http://a:1",
       "HTTPS_PROXY"},
      {"lower case https before http", {{"https_proxy", "http://b:2"}, {"HTTP_PROXY", "http://c:3"}}, "http://b:2",
       "https_proxy"},
      {"blank is skipped, value trimmed", {{"HTTPS_PROXY", " \t "}, {"HTTP_PROXY", "  socks5://d:4\n"}},
       "socks5://d:4", "HTTP_PROXY"},
      {"http lower case", {{"http_proxy", "e:5"}, {"ALL_PROXY", "http://f:6"}}, "e:5", "http_proxy"},
      {"all proxy", {{"ALL_PROXY", "http://f:6"}, {"all_proxy", "http://g:7"}}, "http://f:6", "ALL_PROXY"},
      {"all proxy lower case", {{"all_proxy", "http://g:7"}}, "http://g:7", "all_proxy"},
      {"invalid UTF-8 is skipped", {{"HTTPS_PROXY", "http://\xff:1"}, {"all_proxy", "http://g:7"}}, "http://g:7",
       "all_proxy"},
      {"unrelated variables", {{"NO_PROXY", "localhost"}, {"FTP_PROXY", "http://h:8"}}, "http://10.0.0.1:3128",
       "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemProxy system(desktop);
    auto found = find_upstream_proxy(lookup_in(c.env), &system);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->url, c.url);
    EXPECT_EQ(found->origin, c.origin);
    EXPECT_EQ(read_env_proxy(lookup_in(c.env)), c.origin == "system" ? std::nullopt : c.url);
  }
  EXPECT_FALSE(find_upstream_proxy(lookup_in({}), nullptr).has_value());
}

TEST(FindUpstreamProxy, NeverLogsTheProxysCredentials) {
  const Env env{{"HTTPS_PROXY", "http://alice:s3cret@proxy.example:8080"}};
  auto found = find_upstream_proxy(lookup_in(env), nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->url, "http://alice:s3cret@proxy.example:8080");
  auto page = process_app_log().query(LogLevel::Trace, 2000, std::nullopt, std::nullopt);
  ASSERT_FALSE(page.entries.empty());
  EXPECT_EQ(page.entries.back().message, "upstream proxy from HTTPS_PROXY: http://***@proxy.example:8080");
  for (const auto& e : page.entries) EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
}

TEST(EnvProxyExclusions, BelongOnlyToTheEnvironmentsOwnProxy) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view proxy, exclusions;
  };
  const Case cases[] = {
      {"upper case", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " mirror.corp,.lan "}}, "http://p:1",
       "mirror.corp,.lan"},
      {"lower case first", {{"http_proxy", "http://p:1"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}}, "http://p:1", "a"},
      {"blank lower case skipped", {{"http_proxy", "http://p:1"}, {"no_proxy", " "}, {"NO_PROXY", "b"}},
       "http://p:1", "b"},
      {"our mixed port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a"}}, "http://127.0.0.1:7890", ""},
      {"the desktop's proxy", {{"NO_PROXY", "a"}}, "http://10.0.0.1:3128", ""},
      {"no exclusions", {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_proxy_exclusions(c.proxy, lookup_in(c.env)), c.exclusions);
  }
}

TEST(RedactProxyUrl, HidesUserAndPasswordOnly) {
  struct Case {
    std::string_view url, redacted;
  };
  const Case cases[] = {
      {"http://proxy:8080", "http://proxy:8080"},
      {"socks5://u:p@[::1]:1080/", "socks5://***@[::1]:1080/"},
      {"u:p@host:1", "***@host:1"},
      {"http://host:1/path@x", "http://host:1/path@x"},
      {"http://a@b:c@host:1", "http://***@host:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_url(c.url), c.redacted) << c.url;
}

TEST(ParseProxyServer, PrefersHttpsThenTheLastHttpEntry) {
  struct Case {
    std::string_view text;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"  proxy:80 \t", "http://proxy:80"},
      {"http://proxy:80", "http://http://proxy:80"},
      {"http=h:1;https=s:2", "http://s:2"},
      {"https=s:2;http=h:1", "http://s:2"},
      {"HTTPS=s:2", "http://s:2"},
      {"http=h:1;http=h2:3;ftp=f:4", "http://h2:3"},
      {"socks=s:1080", std::nullopt},
      {"http=h:1; https=s:2", "http://h:1"},  // " https" is not https
      {"https=;http=h:1", "http://h:1"},
      {"https;http=h:1", "http://h:1"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_server(c.text), c.url) << c.text;
}

TEST(ReadSystemProxy, AnswersTheManualHttpsOrHttpEndpoint) {
  struct Case {
    std::string_view name;
    std::expected<platform::ProxySetting, std::string> setting;
    std::optional<std::string> url;
  };
  platform::ProxySetting off = manual({"h", 1});
  off.enabled = false;
  const Case cases[] = {
      {"switched off", off, std::nullopt},
      {"unreadable", std::unexpected("no desktop setting"), std::nullopt},
      {"http only", manual({"h", 1}), "http://h:1"},
      {"https wins", manual({"h", 1}, {"s", 2}), "http://s:2"},
      {"socks only", manual({}, {}, {"k", 1080}), std::nullopt},
      {"no port", manual({"h", 0}), std::nullopt},
      {"ipv6 host", manual({"::1", 8080}), "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemProxy system(c.setting);
    EXPECT_EQ(read_system_proxy(system), c.url);
  }
}

}  // namespace
}  // namespace brevanto::http
