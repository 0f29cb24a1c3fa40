/*
 * Checks the wording of application errors and the way back from wording to error. Each kind adds
 * its own prefix in message(), and app_error_from_message() splits such a text into kind and bare
 * detail again. The last test covers errors made from a system error number.
 */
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
  // Details are inserted as they are: an empty one leaves the prefix with its final space, and a
  // line break passes through. The 10000 in the limit text comes from k_max_proxy_entries, so
  // changing that constant changes the expected text.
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

TEST(AppError, DisplayTextGetsItsKindBackOnce) {
  // The stored text must lack the prefix, or message() would add it a second time. A message
  // without a known prefix is taken as a Core error with its text unchanged.
  const struct {
    std::string message;
    AppErrorKind kind;
    std::string text;
  } cases[] = {{"core error: 内核正在切换，请稍候", AppErrorKind::Core, "内核正在切换，请稍候"},
               {"config error: no nodes", AppErrorKind::Config, "no nodes"},
               {"io error: disk full", AppErrorKind::Io, "disk full"},
               {"storage error: locked", AppErrorKind::Storage, "locked"},
               {"sing-box failed", AppErrorKind::Core, "sing-box failed"}};
  for (const auto& c : cases) {
    const auto error = app_error_from_message(c.message);
    EXPECT_EQ(error.kind, c.kind) << c.message;
    EXPECT_EQ(error.text, c.text) << c.message;
    // Leaves out "sing-box failed", which would come back as "core error: sing-box failed" and so
    // not equal its source.
    if (c.message.find(": ") != std::string::npos) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(AppError, IoCarriesTheSystemsOwnText) {
  auto e = app_error_from_errno(ENOENT);
  EXPECT_EQ(e.kind, AppErrorKind::Io);
  // The part after the prefix is the system's own description of ENOENT.
  EXPECT_EQ(e.message(), "io error: No such file or directory");
}

}  // namespace
}  // namespace brevanto
