#include "domain/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace brevanto {
namespace {

TEST(AppError, FormatsEveryKind) {
  struct Case {
    AppError error;
    std::string_view text;
  };
  const Case cases[] = {
      {AppError::subscription_parse("bad"), "subscription parse error: bad"},
      {AppError::unsupported_proxy_type("x"), "unsupported proxy type: x"},
      {AppError::invalid_proxy_entry("a", "b"), "invalid proxy entry 'a': b"},
      {AppError::empty_subscription(), "empty subscription content"},
      {AppError::no_proxies_found(), "no proxies found in subscription"},
      {AppError::too_many_proxy_entries(k_max_proxy_entries), "订阅包含的代理条目超过上限 10000"},
      {AppError::fetch("timeout"), "fetch failed: timeout"},
      {AppError::io("disk"), "io error: disk"},
      {AppError::not_found("abc"), "item not found: abc"},
      {AppError::storage("s"), "storage error: s"},
      {AppError::config("c"), "config error: c"},
      {AppError::core("k"), "core error: k"},
      {AppError::not_found(""), "item not found: "},
      {AppError::config("two\nlines"), "config error: two\nlines"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(AppError, IoCarriesTheSystemsOwnText) {
  auto e = app_error_from_errno(ENOENT);
  EXPECT_EQ(e.kind, AppErrorKind::Io);
  EXPECT_EQ(e.message(), "io error: No such file or directory");
}

}  // namespace
}  // namespace brevanto
