#include "platform/page_policy.hpp"

#include <gtest/gtest.h>

namespace brevanto::platform {
namespace {

TEST(IsOwnPage, AllowsOnlyTheBridgeOrigin) {
  constexpr std::string_view origin = "http://127.0.0.1:8080";
  struct Case {
    std::string_view url;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/nodes?tab=2#x", true},
      {"http://127.0.0.1:8080?x", true},
      {"about:blank", true},
      {"http://127.0.0.1:80801/", false},
      {"http://127.0.0.1:8080.evil.example/", false},
      {"http://127.0.0.1:8080@evil.example/", false},
      {"https://127.0.0.1:8080/", false},
      {"http://localhost:8080/", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.url, origin), c.own) << c.url;
  EXPECT_FALSE(is_own_page("http://127.0.0.1:8080/", "")) << "no origin: nothing is ours";
}

}  // namespace
}  // namespace brevanto::platform
