/*
 * Checks how the application settings are written and read, and how two of the stored texts are
 * interpreted when they are used. The store gets a value with sorted keys and commands get text in
 * field order; both leave out the legacy smart_switch flag, which the reader still accepts.
 * Reading takes an object or an array by position, needs the two ports, fills other missing fields
 * with defaults and refuses the whole input on a bad value. It does not tidy the texts it reads,
 * so trimming and case folding are left to parse_runtime_source and route_final_target.
 */
#include "domain/settings_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_writer.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::keys_of;
using testing::parse_value;
using testing::read_error_text;

// Every field away from its default, so that a field lost by a writer or a
// reader shows.
AppSettings changed_settings() {
  // smart_switch is left alone because the writers drop it; the tests that need it set it
  // themselves.
  AppSettings s;
  s.mixed_port = 7890;
  s.allow_lan = true;
  s.api_port = 9090;
  // The second inbound names only its id and port, so its kind and allow_lan stay at their
  // defaults, mixed and false, and must still be written out.
  s.extra_inbounds = {{.id = "a", .kind = "http", .port = 8080, .allow_lan = true}, {.id = "b", .port = 1}};
  s.current_node_id = "node-1";
  s.clash_api_secret = "0123456789abcdef0123456789abcdef";
  s.api_secret_enabled = false;
  s.probe_url = "https://cp.example/generate_204";
  s.mix_mode = true;
  s.tun_enabled = true;
  s.capture_mode = CaptureMode::Tun;
  s.tun_stack = "gvisor";
  s.tun_ipv6_enabled = true;
  s.block_quic = true;
  s.bypass_lan = false;
  s.outbound_mode = OutboundMode::Global;
  s.route_final = "DIRECT";
  s.close_to_tray = false;
  s.launch_at_login = true;
  s.silent_start = true;
  s.auto_start_proxy = true;
  s.close_connections_on_switch = true;
  s.locale = "en";
  s.theme = "aerospace";
  s.accent = "#12ab9F";
  s.glow_color = "pink";
  s.hero_style = "particle";
  s.glass_frost = false;
  s.tray_icon = TrayIconStyle::SaturnClassic;
  s.unload_ui_on_tray = false;
  s.auto_select = AutoSelectMode::Kernel;
  s.find_process = false;
  s.runtime_source = "singbox:sub-9";
  s.core_type = "mihomo";
  s.multi_core_enabled = true;
  s.protocol_cores = {{"vless", "xray"}, {"tuic", "mihomo"}};
  s.sidecar_port = 31000;
  s.tls_fragment_singbox = true;
  s.tls_fragment_xray = true;
  return s;
}

TEST(AppSettingsDefaults, EveryFieldAndTheTextDefaults) {
  const auto d = default_app_settings();
  // Comparing the whole text pins the field order together with the defaults. smart_switch and the
  // two absent optional texts do not show up in it, so they are checked on the record below.
  EXPECT_EQ(serialize_settings_json(d),
            R"({"mixed_port":2080,"allow_lan":false,"api_port":19090,"extra_inbounds":[],)"
            R"("api_secret_enabled":true,"probe_url":"https://www.gstatic.com/generate_204","mix_mode":false,)"
            R"("tun_enabled":false,"capture_mode":"off","tun_stack":"mixed","tun_ipv6_enabled":false,)"
            R"("block_quic":false,"bypass_lan":true,"outbound_mode":"rule","route_final":"proxy",)"
            R"("close_to_tray":true,"launch_at_login":false,"silent_start":false,"auto_start_proxy":false,)"
            R"("close_connections_on_switch":false,"locale":"zh","theme":"day","accent":"green",)"
            R"("glow_color":"accent","hero_style":"smiley","glass_frost":true,"tray_icon":"badge",)"
            R"("unload_ui_on_tray":true,"auto_select":"off","find_process":true,"runtime_source":"generated",)"
            R"("core_type":"singbox","multi_core_enabled":false,"protocol_cores":[],"sidecar_port":20890,)"
            R"("tls_fragment_singbox":false,"tls_fragment_xray":false})");
  EXPECT_FALSE(d.smart_switch);
  EXPECT_FALSE(d.current_node_id.has_value());
  EXPECT_FALSE(d.clash_api_secret.has_value());

  EXPECT_EQ(default_probe_url().rfind("https://", 0), 0u);
  // The default functions must agree with the defaults in the record, or a missing key would be
  // filled with something other than what a new record holds.
  EXPECT_EQ((std::vector<std::string>{default_probe_url(), default_tun_stack(), default_route_final(), default_locale(),
                                      default_theme(), default_accent(), default_glow_color(), default_hero_style(),
                                      default_runtime_source(), default_core_type()}),
            (std::vector<std::string>{d.probe_url, "mixed", "proxy", "zh", "day", "green", "accent", "smiley",
                                      "generated", "singbox"}));
}

TEST(DeserializeAppSettings, OnlyThePortsAreRequiredAndMissingKeysTakeDefaults) {
  // With both ports missing the error names mixed_port, and api_port is named only once mixed_port
  // is there.
  EXPECT_EQ(read_error_text(deserialize_app_settings(parse_value("{}"))), "missing field `mixed_port`");
  EXPECT_EQ(read_error_text(deserialize_app_settings(parse_value(R"({"api_port":1})"))), "missing field `mixed_port`");
  EXPECT_EQ(read_error_text(deserialize_app_settings(parse_value(R"({"mixed_port":1})"))), "missing field `api_port`");

  // 0 and 65535 are the two ends of a 16-bit port. Both are taken, and 0 is not swapped for the
  // default port.
  auto s = deserialize_app_settings(parse_value(R"({"mixed_port":0,"api_port":65535})"));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto expected = default_app_settings();
  expected.mixed_port = 0;
  expected.api_port = 65535;
  // Comparing the whole record shows that the missing keys took their defaults.
  EXPECT_EQ(*s, expected);
}

TEST(DeserializeAppSettings, RefusesWrongValuesAsAWhole) {
  struct Case {
    std::string_view name, json, error;
  };
  // A port must be written as an integer, so 2080.0 is refused although its value is whole. Null
  // is refused for a plain text or a boolean, while an optional text takes it as absent. Enum
  // names are neither trimmed nor folded, so " tun", "TUN" and "saturn-classic" all fail. One bad
  // item in a list fails the settings as a whole, and the legacy flag is still checked for its
  // type although it is never written.
  const Case cases[] = {
      {"settings null", "null", "invalid type: null, expected struct AppSettings"},
      {"settings text", R"("x")", R"(invalid type: string "x", expected struct AppSettings)"},
      {"port too large", R"({"mixed_port":70000,"api_port":1})", "invalid value: integer `70000`, expected u16"},
      {"port negative", R"({"mixed_port":-1,"api_port":1})", "invalid value: integer `-1`, expected u16"},
      {"port fraction", R"({"mixed_port":2080.5,"api_port":1})", "invalid type: floating point `2080.5`, expected u16"},
      {"port as float", R"({"mixed_port":2080.0,"api_port":1})", "invalid type: floating point `2080.0`, expected u16"},
      {"port as text", R"({"mixed_port":"2080","api_port":1})", R"(invalid type: string "2080", expected u16)"},
      {"bool as number", R"({"mixed_port":1,"api_port":1,"allow_lan":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"bool as text", R"({"mixed_port":1,"api_port":1,"bypass_lan":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"bool null", R"({"mixed_port":1,"api_port":1,"glass_frost":null})", "invalid type: null, expected a boolean"},
      {"text null", R"({"mixed_port":1,"api_port":1,"probe_url":null})", "invalid type: null, expected a string"},
      {"optional text number", R"({"mixed_port":1,"api_port":1,"current_node_id":5})",
       "invalid type: integer `5`, expected a string"},
      {"mode in capitals", R"({"mixed_port":1,"api_port":1,"capture_mode":"TUN"})",
       "unknown variant `TUN`, expected one of `off`, `system`, `tun`"},
      {"mode with a blank", R"({"mixed_port":1,"api_port":1,"capture_mode":" tun"})",
       "unknown variant ` tun`, expected one of `off`, `system`, `tun`"},
      {"tray alias", R"({"mixed_port":1,"api_port":1,"tray_icon":"saturn-classic"})",
       "unknown variant `saturn-classic`, expected one of `badge`, `mark`, `ghost`, `buddy`, `danger`, `danger2`, "
       "`ghost2`, `faceid`, `saturn`, `saturn_classic`"},
      {"auto-select alias", R"({"mixed_port":1,"api_port":1,"auto_select":"smart ","outbound_mode":"rule"})",
       "unknown variant `smart `, expected one of `off`, `smart`, `kernel`"},
      {"mode object with a value", R"({"mixed_port":1,"api_port":1,"capture_mode":{"tun":1}})",
       "invalid type: integer `1`, expected unit"},
      {"one bad inbound", R"({"mixed_port":1,"api_port":1,"extra_inbounds":[{"id":"a","port":1},{"id":"b"}]})",
       "missing field `port`"},
      {"inbound kind null", R"({"mixed_port":1,"api_port":1,"extra_inbounds":[{"id":"a","port":1,"kind":null}]})",
       "invalid type: null, expected a string"},
      {"protocol core without core", R"({"mixed_port":1,"api_port":1,"protocol_cores":[{"protocol":"vless"}]})",
       "missing field `core`"},
      {"list not an array", R"({"mixed_port":1,"api_port":1,"protocol_cores":{}})",
       "invalid type: map, expected a sequence"},
      {"legacy flag not a bool", R"({"mixed_port":1,"api_port":1,"smart_switch":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(deserialize_app_settings(parse_value(c.json))), c.error);
  }
}

TEST(DeserializeAppSettings, TakesStoredValuesAsTheyStand) {
  // Valid values are kept even where they look untidy or disagree with each other. Mixed_Port and
  // allowLan are unknown keys, not other spellings of the real ones, so mixed_port stays 2080 and
  // allow_lan stays false.
  auto s = deserialize_app_settings(parse_value(R"({
    "mixed_port": 2080, "api_port": 19090,
    "current_node_id": null, "clash_api_secret": "", "probe_url": "",
    "route_final": "DIRECT", "tun_enabled": true, "capture_mode": {"system": null},
    "smart_switch": true, "runtime_source": " singbox: x ",
    "Mixed_Port": 1, "allowLan": true, "from_a_newer_version": {"a": [1]}
  })"));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_FALSE(s->current_node_id.has_value());
  EXPECT_EQ(s->clash_api_secret, "");
  EXPECT_EQ(s->probe_url, "");
  EXPECT_EQ(s->route_final, "DIRECT");
  EXPECT_TRUE(s->tun_enabled);  // not reconciled with capture_mode
  // The input gave the mode as an object with the single key system and a null value, which reads
  // like the bare name.
  EXPECT_EQ(s->capture_mode, CaptureMode::System);
  EXPECT_TRUE(s->smart_switch);
  EXPECT_EQ(s->auto_select, AutoSelectMode::Off);  // the legacy flag is not merged
  EXPECT_EQ(s->runtime_source, " singbox: x ");
  EXPECT_EQ(s->mixed_port, 2080);
  EXPECT_FALSE(s->allow_lan);

  // The next save drops the legacy flag and the unknown keys, keeps the empty text.
  const auto stored = serialize_settings_value(*s);
  // current_node_id is in this list for another reason than the rest: its null was read as absent,
  // and an absent optional text is not written.
  for (auto gone : {"smart_switch", "Mixed_Port", "allowLan", "from_a_newer_version", "current_node_id"})
    EXPECT_FALSE(stored.contains(gone)) << gone;
  EXPECT_EQ(stored.at("clash_api_secret"), "");
  EXPECT_EQ(serialize_settings_json(*s).find("smart_switch"), std::string::npos);

  // The identifier is the position in the field table counted from zero: 0 is the first field, 32
  // is the 33rd and 39 is the last of the 40. A name with other capitals has none.
  EXPECT_EQ(app_settings_field_identifier("mixed_port"), 0u);
  EXPECT_EQ(app_settings_field_identifier("smart_switch"), 32u);
  EXPECT_EQ(app_settings_field_identifier("tls_fragment_xray"), 39u);
  EXPECT_EQ(app_settings_field_identifier("Mixed_Port"), std::nullopt);
}

TEST(DeserializeAppSettings, ReadsTheArrayFormByPosition) {
  struct Case {
    std::string_view name, json, error;
  };
  // api_port stands third, so an array of two values ends before a required field. In the last
  // case the second value is refused because allow_lan must be a boolean.
  const Case cases[] = {
      {"empty", "[]", "invalid length 0, expected struct AppSettings with 40 elements"},
      {"no api port", "[1, true]", "invalid length 2, expected struct AppSettings with 40 elements"},
      {"bad element", R"([1, "no", 2])", R"(invalid type: string "no", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(deserialize_app_settings(parse_value(c.json))), c.error);
  }

  // Three values are just enough: they fill mixed_port, allow_lan and api_port, and the other 37
  // fields take their defaults.
  auto short_form = deserialize_app_settings(parse_value("[1, true, 2]"));
  ASSERT_TRUE(short_form.has_value()) << short_form.error().text;
  auto expected = default_app_settings();
  expected.mixed_port = 1;
  expected.allow_lan = true;
  expected.api_port = 2;
  EXPECT_EQ(*short_form, expected);

  // Every field in table order, the legacy flag 33rd.
  auto full = changed_settings();
  full.smart_switch = true;
  json::Value items = json::Value::array();
  // Going through the text gives an object in which each value can be looked up by its key.
  const auto object = parse_value(serialize_settings_json(full));
  // This order must stay in step with the positions the reader uses, so a field added there needs
  // its place here too. The two optional texts can be looked up only because changed_settings
  // fills them; an absent one would have no key, and at would throw.
  for (std::string_view key : {"mixed_port",
                               "allow_lan",
                               "api_port",
                               "extra_inbounds",
                               "current_node_id",
                               "clash_api_secret",
                               "api_secret_enabled",
                               "probe_url",
                               "mix_mode",
                               "tun_enabled",
                               "capture_mode",
                               "tun_stack",
                               "tun_ipv6_enabled",
                               "block_quic",
                               "bypass_lan",
                               "outbound_mode",
                               "route_final",
                               "close_to_tray",
                               "launch_at_login",
                               "silent_start",
                               "auto_start_proxy",
                               "close_connections_on_switch",
                               "locale",
                               "theme",
                               "accent",
                               "glow_color",
                               "hero_style",
                               "glass_frost",
                               "tray_icon",
                               "unload_ui_on_tray",
                               "auto_select",
                               "find_process",
                               "smart_switch",
                               "runtime_source",
                               "core_type",
                               "multi_core_enabled",
                               "protocol_cores",
                               "sidecar_port",
                               "tls_fragment_singbox",
                               "tls_fragment_xray"}) {
    // The writer leaves smart_switch out, so the object has no such key and its true is put in by
    // hand to keep the later fields in place.
    items.push_back(key == "smart_switch" ? json::Value(true) : object.at(std::string(key)));
  }
  auto from_array = deserialize_app_settings(items);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text;
  EXPECT_EQ(*from_array, full);

  // A 41st value is refused and not ignored, even though the first 40 are good.
  items.push_back(false);
  EXPECT_EQ(read_error_text(deserialize_app_settings(items)), "invalid length 41, expected fewer elements in array");
}

TEST(SerializeSettings, BothFormsCarryTheSameContentAndReadBack) {
  auto s = changed_settings();
  // Set to true so that the round trip shows the flag being lost; left at false, a writer that
  // kept it could pass the comparison below.
  s.smart_switch = true;
  const auto stored = serialize_settings_value(s);
  const auto text = serialize_settings_json(s);
  EXPECT_EQ(parse_value(text), stored);

  auto expected = s;
  expected.smart_switch = false;  // never written
  // Both forms must give back the same record, so a file and a command reply can be read by one
  // function.
  for (const auto& v : {stored, parse_value(text)}) {
    auto back = deserialize_app_settings(v);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, expected);
  }

  // The store form is sorted at every level; the command form keeps field order.
  const auto keys = keys_of(stored);
  // 39 keys are the 40 fields less smart_switch. The count holds because both optional texts are
  // filled. The assert also keeps front and back from reading an empty list.
  ASSERT_EQ(keys.size(), 39u);
  EXPECT_EQ(keys.front(), "accent");
  EXPECT_EQ(keys.back(), "unload_ui_on_tray");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The items inside the lists are sorted too: allow_lan comes before id, and core before
  // protocol.
  EXPECT_EQ(json::to_compact_text(stored.at("extra_inbounds")[0]),
            R"({"allow_lan":true,"id":"a","kind":"http","port":8080})");
  EXPECT_EQ(json::to_compact_text(stored.at("protocol_cores")[0]), R"({"core":"xray","protocol":"vless"})");
  // In the command form the same items keep their field order, with id first and allow_lan last.
  const std::string_view opening =
      R"({"mixed_port":7890,"allow_lan":true,"api_port":9090,"extra_inbounds":[)"
      R"({"id":"a","kind":"http","port":8080,"allow_lan":true},{"id":"b","kind":"mixed","port":1,"allow_lan":false}],)"
      R"("current_node_id":"node-1","clash_api_secret":"0123456789abcdef0123456789abcdef",)";
  // Only the start of the text is compared, cut to the length of the expected part; the protocol
  // cores further on are looked for separately.
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  EXPECT_NE(text.find(R"("protocol_cores":[{"protocol":"vless","core":"xray"},{"protocol":"tuic","core":"mihomo"}])"),
            std::string::npos);

  // The key already holds a text, which must be replaced by the settings object and neither kept
  // nor merged.
  json::Value root = {{"settings", "stale"}};
  value_entry_app_settings(root, "settings", s);
  EXPECT_EQ(root.at("settings"), stored);
}

TEST(ParseRuntimeSource, NamesASubscriptionOnlyAfterTheExactPrefix) {
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  };
  // Blanks are cut around the whole text first and then around the id, so "singbox: x " gives x.
  // Wide blanks such as U+3000 and U+2003 count as well as tabs. A prefix with nothing but blanks
  // after it names no subscription, and the prefix itself is matched with its case.
  const Case cases[] = {
      {"  singbox:abc  ", "abc"},
      {"singbox: x ", "x"},
      {"\u3000singbox:\tsub-1\u2003", "sub-1"},
      {"singbox:", std::nullopt},
      {"singbox:   ", std::nullopt},
      {"SINGBOX:abc", std::nullopt},
      {"generated", std::nullopt},
      {"", std::nullopt},
      {"mihomo:abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_runtime_source(c.text), c.id);
  }

  AppSettings s;
  // Writes the text into the settings in the form that parse_runtime_source reads, so the id
  // survives the round trip. Without an id the field goes back to generated, which names no
  // subscription.
  runtime_source_text(s, "sub-1");
  EXPECT_EQ(s.runtime_source, "singbox:sub-1");
  EXPECT_EQ(parse_runtime_source(s.runtime_source), "sub-1");
  runtime_source_text(s, std::nullopt);
  EXPECT_EQ(s.runtime_source, "generated");
}

TEST(RouteFinalTarget, FoldsAsciiCaseWithoutTrimming) {
  struct Case {
    std::string_view text, target;
  };
  // The whole text must match apart from ASCII case, so " direct" with its blank and "directs"
  // with its extra letter both fall back to proxy. An unknown word such as reject does the same
  // and is not reported as an error.
  const Case cases[] = {
      {"direct", "direct"}, {"DiReCt", "direct"}, {"BLOCK", "block"}, {"block", "block"},   {"proxy", "proxy"},
      {" direct", "proxy"}, {"reject", "proxy"},  {"", "proxy"},      {"directs", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(route_final_target(c.text), c.target);
  }
}

}  // namespace
}  // namespace brevanto
