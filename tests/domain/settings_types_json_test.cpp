/*
 * Pins down the JSON form of the settings enumerations, ProtocolCoreItem and ExtraInbound: what is
 * written, what reads back and how refusals are worded. Test text goes through parse_value into a
 * reader, which gives either the value or a json::ReadError that read_error_text turns into
 * comparable text. Reading is stricter than the parsers for typed text, because names must match
 * exactly and aliases are refused. The error texts are compared word for word, so rewording one
 * means changing the tables here.
 */
#include "domain/settings_types_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

// Each enumeration's names in declared order read back to the value they were
// written from.
template <class E>
void expect_names_round_trip(std::string_view (*name)(E), std::size_t count,
                             std::expected<E, json::ReadError> (*read)(const json::Value&),
                             json::Value (*to_value)(E), std::vector<std::string_view> expected_names) {
  // Casting each index to E relies on enumerators numbered from 0 without gaps. The count is given
  // by hand, so a new enumerator stays untested until the caller raises the count and adds its
  // name.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) {
    const auto e = static_cast<E>(i);
    names.push_back(name(e));
    EXPECT_EQ(to_value(e), json::Value(std::string(name(e))));
    EXPECT_EQ(*read(to_value(e)), e);
  }
  // Comparing the whole list pins the order as well as the spelling: for the capture mode, index 0
  // must give off, 1 system and 2 tun.
  EXPECT_EQ(names, expected_names);
}

// E is deduced from the function pointers, so those in one call must all belong to the same
// enumeration.
TEST(SettingsEnumJson, WritesAndReadsEveryNameInDeclaredOrder) {
  expect_names_round_trip(&capture_mode_name, 3, &capture_mode_from_value, &capture_mode_to_value,
                          {"off", "system", "tun"});
  expect_names_round_trip(&outbound_mode_name, 3, &outbound_mode_from_value, &outbound_mode_to_value,
                          {"rule", "global", "direct"});
  expect_names_round_trip(&tray_icon_style_name, 10, &tray_icon_style_from_value, &tray_icon_style_to_value,
                          {"badge", "mark", "ghost", "buddy", "danger", "danger2", "ghost2", "faceid", "saturn",
                           "saturn_classic"});
  expect_names_round_trip(&auto_select_mode_name, 3, &auto_select_mode_from_value, &auto_select_mode_to_value,
                          {"off", "smart", "kernel"});
}

// Besides a string, a map with the name as its single key and null as its value is accepted, so
// {"tun":null} reads as Tun. Nothing is trimmed or folded: "TUN" and " tun" are refused here
// although parse_capture_mode takes both.
TEST(SettingsEnumJson, ReadsExactNamesOnly) {
  struct Case {
    std::string_view json, error;
  };
  const Case cases[] = {
      {R"({"tun":null})", ""},
      {R"("TUN")", "unknown variant `TUN`, expected one of `off`, `system`, `tun`"},
      {R"(" tun")", "unknown variant ` tun`, expected one of `off`, `system`, `tun`"},
      {R"({"tun":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"tun":null,"off":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = capture_mode_from_value(parse_value(c.json));
    // An empty error text marks a case that must read, and in this table the value is then Tun.
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().text;
      EXPECT_EQ(*m, CaptureMode::Tun);
    } else {
      EXPECT_EQ(read_error_text(m), c.error);
    }
  }
  EXPECT_EQ(read_error_text(outbound_mode_from_value(parse_value("null"))),
            "invalid type: null, expected string or map");
  EXPECT_EQ(read_error_text(tray_icon_style_from_name("SATURN_CLASSIC")),
            "unknown variant `SATURN_CLASSIC`, expected one of `badge`, `mark`, `ghost`, `buddy`, `danger`, "
            "`danger2`, `ghost2`, `faceid`, `saturn`, `saturn_classic`");
  // parse_auto_select_mode accepts these words as aliases, app for Smart for instance, but JSON
  // holds just the written names.
  for (auto word : {"none", "manual", "app", "true"}) {
    EXPECT_EQ(read_error_text(auto_select_mode_from_name(word)),
              "unknown variant `" + std::string(word) + "`, expected one of `off`, `smart`, `kernel`");
  }
}

// Reading leaves the texts as they stand, so the blank and capitals of " VLESS" survive; tidying
// up is left to normalize_protocol_core_items. The unknown key note is skipped and therefore
// missing when the item is written back. The array form takes protocol first, then core.
TEST(ProtocolCoreItemJson, ReadsObjectsAndPairsAndRefusesTheRest) {
  auto item = protocol_core_item_from_value(parse_value(R"({"protocol":" VLESS","core":"Xray","note":1})"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, (ProtocolCoreItem{" VLESS", "Xray"}));
  EXPECT_EQ(protocol_core_item_to_value(*item), parse_value(R"({"core":"Xray","protocol":" VLESS"})"));
  EXPECT_EQ(*protocol_core_item_from_value(parse_value(R"(["tuic","mihomo"])")), (ProtocolCoreItem{"tuic", "mihomo"}));

  struct Case {
    std::string_view json, error;
  };
  // These go through the list reader, so a single object is refused for not being a sequence. One
  // bad entry fails the whole list, even after a good one, as the last case shows.
  const Case cases[] = {
      {R"([{"protocol":"tuic"}])", "missing field `core`"},
      {R"([{"core":"xray"}])", "missing field `protocol`"},
      {R"([{"protocol":"tuic","core":null}])", "invalid type: null, expected a string"},
      {R"([["tuic"]])", "invalid length 1, expected struct ProtocolCoreItem with 2 elements"},
      {R"([["tuic","xray","x"]])", "invalid length 3, expected fewer elements in array"},
      {R"(["tuic"])", R"(invalid type: string "tuic", expected struct ProtocolCoreItem)"},
      {R"({"protocol":"tuic","core":"xray"})", "invalid type: map, expected a sequence"},
      {R"([{"protocol":"a","core":"b"},{"protocol":"c"}])", "missing field `core`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(protocol_core_item_list_from_value(parse_value(c.json))), c.error);
  }
}

// id and port are required, while kind and allow_lan fall back to mixed and false. allowLan is not
// the expected spelling, so its true is skipped and allow_lan stays false.
TEST(ExtraInboundJson, ReadsSnakeCaseKeysWithDefaults) {
  auto inbound = extra_inbound_from_value(parse_value(R"({"id":"lan","port":7891,"allowLan":true})"));
  ASSERT_TRUE(inbound.has_value()) << inbound.error().text;
  EXPECT_EQ(*inbound, (ExtraInbound{.id = "lan", .kind = "mixed", .port = 7891, .allow_lan = false}));
  EXPECT_EQ(json::to_compact_text(extra_inbound_to_value(*inbound)),
            R"({"allow_lan":false,"id":"lan","kind":"mixed","port":7891})");

  struct Case {
    std::string_view json, error;
  };
  // The port must be an integer of 16 bits: 65536 is one above the maximum of 65535, and 80.0 is
  // refused although its value is whole. The array form has no defaults, so two elements are too
  // few.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `port`"},
      {R"({"port":1})", "missing field `id`"},
      {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","port":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"(["a","http"])", "invalid length 2, expected struct ExtraInbound with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(extra_inbound_from_value(parse_value(c.json))), c.error);
  }
  // In the array form the position decides: id, kind, port, allow_lan.
  EXPECT_EQ(*extra_inbound_from_value(parse_value(R"(["a","http",1080,true])")),
            (ExtraInbound{.id = "a", .kind = "http", .port = 1080, .allow_lan = true}));
}

TEST(SettingsEntryWriters, WriteEveryValueAndEmptyListsAsArrays) {
  // The entry is there beforehand to show that a writer replaces an existing value.
  json::Value settings = {{"capture_mode", "stale"}};
  value_entry_capture_mode(settings, "capture_mode", CaptureMode::Tun);
  value_entry_outbound_mode(settings, "outbound_mode", OutboundMode::Global);
  value_entry_tray_icon_style(settings, "tray_icon", TrayIconStyle::SaturnClassic);
  value_entry_auto_select_mode(settings, "auto_select", AutoSelectMode::Kernel);
  // An empty list has to come out as []. A writer that merely pushed items onto a fresh JSON value
  // would leave null here.
  value_entry_extra_inbounds(settings, "extra_inbounds", {});
  value_entry_protocol_cores(settings, "protocol_cores", {});
  // Keys come out in alphabetical order, not in the order of the calls above.
  EXPECT_EQ(json::to_compact_text(settings),
            R"({"auto_select":"kernel","capture_mode":"tun","extra_inbounds":[],"outbound_mode":"global",)"
            R"("protocol_cores":[],"tray_icon":"saturn_classic"})");
}

}  // namespace
}  // namespace brevanto
