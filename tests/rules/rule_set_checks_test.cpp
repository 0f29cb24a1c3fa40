#include "rules/rule_set_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace brevanto::rules {
namespace {

using json::Value;
namespace fs = std::filesystem;

TEST(CheckSourceRuleSetJson, RefusesDocumentsWithoutRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An array at the top level or an object under "rules" counts as missing rules; only a real but
  // empty array gets the second message.
  const Case cases[] = {
      {R"({"version": 2})", "远程规则集缺少 rules 数组"},
      {R"([{"rules": []}])", "远程规则集缺少 rules 数组"},
      {R"({"rules": {}})", "远程规则集缺少 rules 数组"},
      {R"({"rules": []})", "远程规则集 rules 为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_source_rule_set_json(c.text).error(), c.error);
  }
  // Here parsing itself fails, for empty text as well as for binary data, and only the fixed start
  // of the message is compared.
  for (const char* text : {"", "ab", "SRS\x01"}) {
    EXPECT_TRUE(check_source_rule_set_json(text).error().starts_with("远程规则集不是有效的 sing-box source JSON: "));
  }
}

TEST(CheckSourceRuleSetJson, CountsItemsAndFindsIpRules) {
  // The nine items are 3 domains, then 4 suffixes plus 1 port with invert not counted, then 1 for
  // the logical rule whatever it contains.
  auto check = check_source_rule_set_json(R"({"version": 2, "rules": [
      {"domain": ["a", "b", "c"]},
      {"domain_suffix": ["a", "b", "c", "d"], "invert": true, "port": 443},
      {"type": "logical", "mode": "and", "rules": [{"ip_cidr": ["10.0.0.0/8"]}, {"domain": ["x"]}]}]})");
  ASSERT_TRUE(check.has_value()) << check.error();
  EXPECT_EQ(check->rule_count, 9u);
  EXPECT_TRUE(check->contains_ip) << "an ip_cidr inside a logical rule counts";

  // Matching on the source address does not make a set an IP set, and the empty rule still counts
  // as one.
  auto source_only = check_source_rule_set_json(R"({"rules": [{"source_ip_cidr": ["10.0.0.0/8"]}, {}]})");
  ASSERT_TRUE(source_only.has_value());
  EXPECT_FALSE(source_only->contains_ip);
  EXPECT_EQ(source_only->rule_count, 2u);
}

TEST(RuleJson, TellsFlatRulesFromComplexOnesAndCountsThem) {
  struct Case {
    const char* rule;
    bool complex;
    std::uint64_t items;  // as the source check counts them
  };
  // A rule counts at least one item, even with an empty list or no fields. Logical rules, nested
  // lists and values that are not objects are complex and count as one. The invert field is
  // ignored in both respects, so even an object as its value leaves the rule flat, with the two
  // ports as its items.
  const Case cases[] = {
      {R"({"domain": ["a", "b"], "invert": true})", false, 2},
      {R"({"domain_suffix": "cn"})", false, 1},
      {R"({"domain": []})", false, 1},
      {R"({"invert": true})", false, 1},
      {R"({})", false, 1},
      {R"({"type": "logical", "mode": "or", "rules": [{"domain": ["a", "b"]}]})", true, 1},
      {R"({"domain": [["nested"]]})", true, 1},
      {R"({"invert": {"odd": 1}, "port": [1, 2]})", false, 2},
      {R"("text")", true, 1},
      {R"(42)", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Value rule = Value::parse(c.rule);
    EXPECT_EQ(rule_json_is_complex(rule), c.complex);
    auto check = check_source_rule_set_json(std::string(R"({"rules": [)") + c.rule + "]}");
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->rule_count, c.items);
  }
  // For a null first argument the second one is returned unchanged.
  EXPECT_EQ(count_rule_object_items(nullptr, 7), 7u);
}

TEST(DecompileOutputPath, ReplacesOrAppendsTheExtension) {
  EXPECT_EQ(decompile_output_path("/c/set-1.srs", 12, 34), fs::path("/c/set-1.decompiled-12-34.json"));
  EXPECT_EQ(decompile_output_path("/c/noext", 12, 34), fs::path("/c/noext.decompiled-12-34.json"));
  // A leading dot does not start an extension, so the suffix is appended to the whole name. The
  // negative number is written as 0.
  EXPECT_EQ(decompile_output_path("/c/.hidden", 1, -5), fs::path("/c/.hidden.decompiled-1-0.json"));
}

// A stand-in for the core's converter: a script whose behaviour each test
// writes, which refuses any command line but the expected one.
class CoreStub {
 public:
  // Every stub in a folder uses the same path, so building a new one replaces the script of the
  // one before.
  explicit CoreStub(const testing::TempDir& dir, const std::string& body) : path_(dir / "bin" / "sing-box") {
    dir.write("bin/sing-box", "#!/bin/sh\n"
                              "if [ \"$1\" != rule-set ] || [ \"$2\" != decompile ] || [ \"$4\" != -o ] || [ $# -ne 5 ]; then\n"
                              "  echo \"bad argv: $*\" >&2; exit 9\nfi\n" +
                                  body);
    // Without the execute bit the script could not be started.
    fs::permissions(path_, fs::perms::owner_all);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ValidateSrsWithCore, AnswersTheCoresDocumentOrItsFailure) {
  testing::TempDir dir;
  const fs::path srs = dir.write("cache/set.srs", "SRS\x01");
  struct Case {
    const char* name;
    std::string script;
    std::string expected;  // the result, or the error text
    bool ok;
  };
  // Text on standard error is trimmed and its invalid byte 0xFF becomes U+FFFD, which keeps the
  // message valid UTF-8. A core that fails without output leaves the message with just its prefix.
  const Case cases[] = {
      {"converts", "printf '{\"rules\":[]}' > \"$5\"\n", R"({"rules":[]})", true},
      {"fails with stderr", "echo '  bad magic \xff ' >&2; exit 1\n", "SRS 校验失败: bad magic \xEF\xBF\xBD", false},
      {"fails silently", "exit 1\n", "SRS 校验失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreStub core(dir, c.script);
    auto result = validate_srs_with_core(core.path(), srs);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_EQ(files_in(dir / "cache"), std::vector<fs::path>{"set.srs"}) << "the temporary file is gone";
  }

  // Exit status 0 is not enough: without an output file the result cannot be read. A program that
  // cannot be started gets a message of its own.
  CoreStub silent(dir, "exit 0\n");
  EXPECT_TRUE(validate_srs_with_core(silent.path(), srs).error().starts_with("无法读取 SRS 反编译结果: "));
  EXPECT_TRUE(validate_srs_with_core(dir / "bin" / "missing", srs).error().starts_with("无法运行 sing-box 校验 SRS: "));

  // The stub sees the file path as one argument, however odd its name.
  const fs::path odd = dir.write("cache/a b;$(x).srs", "SRS\x01");
  // Writes the input path it received as the result, so the returned text shows whether blanks,
  // the semicolon or $(x) were altered on the way.
  CoreStub echo(dir, "printf '%s' \"$3\" > \"$5\"\n");
  EXPECT_EQ(validate_srs_with_core(echo.path(), odd).value(), odd.string());
}

TEST(ValidateSrsWithCore, KillsACoreThatHangs) {
  testing::TempDir dir;
  const fs::path srs = dir.write("cache/set.srs", "SRS\x01");
  // The output file is created before the hang, so the timeout path has something to clean up. The
  // limit of 10 seconds leaves room for a slow machine but is well below the 30 the script would
  // sleep.
  CoreStub core(dir, "touch \"$5\"; sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = validate_srs_with_core(core.path(), srs, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("SRS 校验失败: timeout")) << result.error();
  EXPECT_EQ(files_in(dir / "cache"), std::vector<fs::path>{"set.srs"});
}

}  // namespace
}  // namespace brevanto::rules
