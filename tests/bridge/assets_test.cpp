/*
 * Checks how a request target finds its entry in the asset table, how stored bytes are unpacked,
 * which content type an extension gets and what the security policy allows. The lookup and policy
 * tests build a small table with TestAssets and hand its table() to the function under test. The
 * other two call their functions directly with literal data.
 */
#include "bridge/assets.hpp"

#include <gtest/gtest.h>

#include "test_assets.hpp"

namespace brevanto::bridge {
namespace {

TEST(LookupAsset, FindsFilesAndFallsBackToThePage) {
  TestAssets files({{"/index.html", "<html>"},
                    {"/assets/index-AbC_12-x.js", "js"},
                    {"/about.html", "about"},
                    {"/docs/index.html", "docs"},
                    {"/my file.svg", "svg"}});
  struct Case {
    std::string_view request, key;
  };
  // The query and fragment are dropped and %20 becomes a space; /about then matches by gaining
  // .html and /docs/ by gaining index.html.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-AbC_12-x.js", "/assets/index-AbC_12-x.js"},
      {"/assets/index-AbC_12-x.js?v=2#x", "/assets/index-AbC_12-x.js"},
      {"/about", "/about.html"},
      {"/docs/", "/docs/index.html"},
      {"/my%20file.svg", "/my file.svg"},
      {"/nodes/detail", "/index.html"},          // a route of the page
      {"/assets/missing.js", "/index.html"},     // the page, as for every miss
      {"/../../etc/passwd", "/index.html"},      // paths never reach the file system
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto* asset = lookup_asset(files.table(), c.request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->key, c.key);
  }
  auto bytes = decompress_asset(*lookup_asset(files.table(), "/about"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "about");
  // With no /index.html in the table there is nothing to fall back to, so a lookup can give null
  // and callers must check.
  TestAssets no_page(std::map<std::string, std::string>{{"/a.js", "x"}});
  EXPECT_EQ(lookup_asset(no_page.table(), "/"), nullptr);
}

TEST(DecompressAsset, RefusesDamagedData) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decompress_asset({"/x", junk, sizeof junk}).has_value());
  // An entry of zero length is refused too, rather than unpacked to an empty file.
  EXPECT_FALSE(decompress_asset({"/x", junk, 0}).has_value());
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/a-1234abcd.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/saturn-on.png"), "image/png");
  EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, AllowsOnlyThisOriginAndThePagesOwnInlineScripts) {
  TestAssets files({{"/index.html", ""}}, {"'sha256-abc='"});
  const auto csp = content_security_policy(files.table(), 4321);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The hash given to the table must stand directly after 'self' in script-src, since the search
  // is for the joined text.
  EXPECT_NE(csp.find("script-src 'self' 'sha256-abc='"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:4321"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace brevanto::bridge
