/*
 * Covers configurations that a user supplies whole for one core: first telling which core a text
 * is for, then validating it for a given core. Detection reads the keys of the inbound and
 * outbound entries for JSON and known top-level keys for YAML. Validation answers either an error
 * or the text to keep, which is reformatted for the two JSON cores and nearly untouched for
 * mihomo. Both tables compare the start of the error message, since a parser's own detail may
 * follow it.
 */
#include "subscription/custom_config.hpp"

#include <gtest/gtest.h>

namespace brevanto::subscription {
namespace {

constexpr std::string_view k_unknown_json =
    "subscription parse error: 无法识别 JSON 配置类型：sing-box 条目需含 type 字段，Xray 条目需含 protocol "
    "字段（mihomo 配置请使用 YAML）";

// An entry votes by a string under type (sing-box) or protocol (Xray), from either list. Items
// that are not objects, such as "x", and values that are not strings, such as protocol 7, are
// passed over as long as another entry decides. An entry with both keys is refused as unknown,
// just like one with neither.
TEST(DetectCustomConfigKind, ClassifiesByEntryKeysOrClashKeys) {
  struct Case {
    std::string_view name;
    std::string text;
    // Holds the expected kind, or else the start of the expected error message.
    std::expected<CustomConfigKind, std::string> kind;
  };
  const Case cases[] = {
      {"sing-box", R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct"},"x"]})", CustomConfigKind::Singbox},
      {"xray", R"({"outbounds":[{"protocol":"freedom"},{"protocol":7}]})", CustomConfigKind::Xray},
      {"inbounds alone decide", R"({"outbounds":{"type":"x"},"inbounds":[{"type":"tun"}]})", CustomConfigKind::Singbox},
      {"xray known only by inbounds", R"({"inbounds":[{"protocol":"socks"}]})", CustomConfigKind::Xray},
      {"mihomo", "mixed-port: 7890\nproxies: []\n", CustomConfigKind::Mihomo},
      {"after a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"outbounds":[{"protocol":"freedom"}]})",
       CustomConfigKind::Xray},
      {"blank", " \n ", std::unexpected("empty subscription content")},
      {"array", R"([{"type":"direct"}])",
       std::unexpected(
           "subscription parse error: 自定义配置必须是完整配置对象（sing-box / Xray JSON 或 mihomo YAML）")},
      {"broken json", "{", std::unexpected("subscription parse error: invalid json: ")},
      {"both keys in one entry", R"({"outbounds":[{"type":"a","protocol":"b"}]})",
       std::unexpected(std::string(k_unknown_json))},
      {"neither key", R"({"outbounds":[{"type":1,"protocol":{}}]})", std::unexpected(std::string(k_unknown_json))},
      {"no entry lists", R"({"log":{}})", std::unexpected(std::string(k_unknown_json))},
      {"yaml that is not clash", "a: 1\nb: [2]\n",
       std::unexpected("subscription parse error: 无法识别配置类型：支持 sing-box JSON（outbounds 含 type）、Xray "
                       "JSON（outbounds 含 protocol）、mihomo Clash YAML（含 proxies / mixed-port 等）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = detect_custom_config_kind(c.text);
    // The expected side picks the branch, so a text that should fail but is classified stops at
    // the assertion instead of being compared with a missing kind.
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << kind.error().message();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_TRUE(kind.error().message().starts_with(c.kind.error())) << kind.error().message();
    }
  }
}

// Each text could fail in one or more ways, and the message shows which check comes first. For
// sing-box both lists must be present before either is tested for emptiness: an empty inbounds
// without outbounds reports the missing outbounds. With both lists empty, inbounds is reported.
// Xray is asked for outbounds alone.
TEST(ValidateCustomConfig, ChecksEachCoreInOrder) {
  struct Case {
    std::string_view name;
    CustomConfigKind kind;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"blank", CustomConfigKind::Mihomo, "\t", "empty subscription content"},
      {"sing-box syntax", CustomConfigKind::Singbox, "{", "subscription parse error: sing-box 配置必须是合法 JSON："},
      {"sing-box array", CustomConfigKind::Singbox, "[]",
       "subscription parse error: sing-box 配置必须是 JSON 对象，不能是数组或片段"},
      {"sing-box presence before emptiness", CustomConfigKind::Singbox, R"({"inbounds":[]})",
       "subscription parse error: 完整 sing-box 配置必须包含 outbounds 数组"},
      {"sing-box inbounds not a list", CustomConfigKind::Singbox, R"({"inbounds":{},"outbounds":[1]})",
       "subscription parse error: 完整 sing-box 配置必须包含 inbounds 数组"},
      {"sing-box empty inbounds", CustomConfigKind::Singbox, R"({"inbounds":[],"outbounds":[]})",
       "subscription parse error: 完整 sing-box 配置的 inbounds 不能为空"},
      {"sing-box empty outbounds", CustomConfigKind::Singbox, R"({"inbounds":[1],"outbounds":[]})",
       "subscription parse error: 完整 sing-box 配置的 outbounds 不能为空"},
      {"xray syntax", CustomConfigKind::Xray, "{,}", "subscription parse error: Xray 配置必须是合法 JSON："},
      {"xray array", CustomConfigKind::Xray, "[1]", "subscription parse error: Xray 配置必须是 JSON 对象"},
      {"xray inbounds only", CustomConfigKind::Xray, R"({"inbounds":[{"protocol":"socks"}]})",
       "subscription parse error: Xray 配置必须包含 outbounds 数组"},
      {"xray empty outbounds", CustomConfigKind::Xray, R"({"outbounds":[]})",
       "subscription parse error: Xray 配置的 outbounds 不能为空"},
      {"mihomo syntax", CustomConfigKind::Mihomo, "a: [", "subscription parse error: mihomo 配置必须是合法 YAML："},
      {"mihomo list", CustomConfigKind::Mihomo, "- a\n- b",
       "subscription parse error: mihomo 配置必须是 YAML 键值映射，不能是列表或片段"},
      {"mihomo scalar", CustomConfigKind::Mihomo, "just text",
       "subscription parse error: mihomo 配置必须是 YAML 键值映射，不能是列表或片段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = validate_custom_config(c.kind, c.text);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().message().starts_with(c.message)) << text.error().message();
  }
}

// Successful validation returns the text to store, so callers should use the result and not their
// input.
TEST(ValidateCustomConfig, AnswersTheTextToKeep) {
  const std::string singbox =
      " {\"outbounds\":[{\"type\":\"direct\"}],\"inbounds\":[{\"type\":\"mixed\",\"listen_port\":1}]}\n";
  // Keys come out sorted and indented by two spaces, with no final newline: inbounds moves ahead
  // of outbounds, and listen_port ahead of type. The byte-order mark and the outer blanks are
  // gone.
  const std::string expected =
      "{\n  \"inbounds\": [\n    {\n      \"listen_port\": 1,\n      \"type\": \"mixed\"\n    }\n  ],\n"
      "  \"outbounds\": [\n    {\n      \"type\": \"direct\"\n    }\n  ]\n}";
  auto normalized = validate_custom_singbox_config("\xEF\xBB\xBF" + singbox);
  ASSERT_TRUE(normalized.has_value()) << normalized.error().message();
  EXPECT_EQ(*normalized, expected);
  // Validating the result again must change nothing. An expected equals a plain string only when
  // it holds a value, so this comparison also proves success.
  EXPECT_EQ(validate_custom_singbox_config(*normalized), expected);

  // Xray output has the same layout, and a configuration without inbounds passes.
  auto xray = validate_custom_xray_config(R"({"outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(xray.has_value());
  EXPECT_EQ(*xray, "{\n  \"outbounds\": [\n    {\n      \"protocol\": \"freedom\"\n    }\n  ]\n}");

  // YAML is not written out anew, because that would lose the user's comments and spacing. Only
  // the blank lines around the text go.
  const std::string mihomo = "# my config\nmixed-port: 7890  # port\nproxies: []";
  EXPECT_EQ(validate_custom_mihomo_config("\n\n" + mihomo + "\n  \n"), mihomo);
  // A mapping under a custom tag still counts as a mapping, and the tag stays in the text.
  EXPECT_EQ(validate_custom_mihomo_config("!cfg {a: 1}"), "!cfg {a: 1}");
}

}  // namespace
}  // namespace brevanto::subscription
