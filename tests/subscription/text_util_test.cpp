#include "subscription/text_util.hpp"

#include <gtest/gtest.h>

namespace brevanto::subscription {
namespace {

using Texts = std::vector<std::string>;

TEST(CollectTrimmedNonEmpty, TrimsEachTextAndDropsBlankOnes) {
  const Texts in = {" a ", "\u3000", "", "b\t", "a"};
  EXPECT_EQ(collect_trimmed_non_empty(in), (Texts{"a", "b", "a"}));
  EXPECT_TRUE(collect_trimmed_non_empty(Texts{}).empty());
  EXPECT_TRUE(collect_trimmed_non_empty(Texts{" ", "\n"}).empty());
}

TEST(SplitTrimmedNonEmpty, CutsAtEverySeparatorAndKeepsTheFilledPieces) {
  EXPECT_EQ(split_trimmed_non_empty(" a ,b;\n;c\u3000,", ",;\n"), (Texts{"a", "b", "c"}));
  EXPECT_EQ(split_trimmed_non_empty("a;b, c", ","), (Texts{"a;b", "c"}));
  EXPECT_TRUE(split_trimmed_non_empty("", ",").empty());
  EXPECT_TRUE(split_trimmed_non_empty(" , ,", ",").empty());
}

TEST(NormalizeDomain, TrimsThenStripsTrailingDotsThenLowerCasesAscii) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"Example.COM..", "example.com"},
      {" a.b. \u00a0", "a.b"},  // trimmed first, then the dot goes
      {"a.b .", "a.b "},        // the space before the dot stays
      {".", ""},
      {"  ", ""},
      {"ÄB.c", "Äb.c"},  // only A to Z change
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.in), c.out) << c.in;
}

TEST(ValueAfterEqualsLower, TakesThePartAfterTheFirstEquals) {
  EXPECT_EQ(value_after_equals_lower("HTTP=Proxy.Local:8080"), "proxy.local:8080");
  EXPECT_EQ(value_after_equals_lower(" Host:1 "), "host:1");
  EXPECT_EQ(value_after_equals_lower("a=b=C"), "b=c");
  EXPECT_EQ(value_after_equals_lower("http= "), "");
  EXPECT_EQ(value_after_equals_lower(" \t"), std::nullopt);
}

TEST(ProxyServerEntries, GivesOneEntryPerSchemeAndSkipsEmptyPieces) {
  EXPECT_EQ(proxy_server_entries("127.0.0.1:2080"), (Texts{"127.0.0.1:2080"}));
  EXPECT_EQ(proxy_server_entries("http=H:1;https=h:2;;socks=h:3;"), (Texts{"h:1", "h:2", "h:3"}));
  EXPECT_TRUE(proxy_server_entries(" ; ").empty());
  EXPECT_EQ(proxy_server_entries("a=1; ;b=2"), (Texts{"1", "2"}));
  EXPECT_EQ(proxy_server_entries("a=;b=2"), (Texts{"", "2"}));  // an empty value is an entry
}

}  // namespace
}  // namespace brevanto::subscription
