/*
 * Pins down the JSON forms of subscriptions, their sources, traffic records, summary rows and URL
 * rows, in both directions. Values are written as JSON values or exact text, then read back from
 * objects and from positional arrays, so the writers and readers are held to each other. Separate
 * case tables fix how a stored source's kind is decided and which error text each malformed item
 * gives. The tests share no mutable state; their common ground is one URL source text and two
 * helpers, one that fills a subscription and one that builds an item's text. The last test covers
 * the lenient reading of core names.
 */
#include "domain/subscription_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/subscription_codecs.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

namespace src = subscription_source;
using testing::parse_value;
using testing::read_error_text;

// Spliced unchanged into item texts and expected outputs. The same source is spelled out as a Url
// value where the test compares structs, so a change here must be made there too.
constexpr std::string_view k_url_source = R"({"kind":"url","url":"https://sub.example/a?t=1"})";

// Sets the optional fields to something other than absent and puts numbers at their limits:
// 4294967295 is the largest u32, 18446744073709551615 the largest u64, and the expire value the
// smallest i64. That value is written as a subtraction because C++ has no negative literals and
// 9223372036854775808 does not fit a signed 64-bit integer. The quotes and non-ASCII letters in
// the name exercise string escaping.
Subscription full_subscription(SubscriptionSource source) {
  return Subscription{
      .id = "0123456789abcdef0123456789abcdef",
      .name = "机场 \"A\"",
      .source = std::move(source),
      .last_update = -5,
      .node_count = 4294967295u,
      .enabled = true,
      .format = "clash_yaml",
      .skipped_count = 2,
      .via_proxy = true,
      .auto_update = true,
      .auto_update_interval_min = 0,
      .traffic = SubscriptionTraffic{.upload = 1,
                                     .download = 18446744073709551615u,
                                     .total = 0,
                                     .quota_remaining = 7,
                                     .expire = -9223372036854775807 - 1,
                                     .expire_text = "2030-01-01"},
      .user_agent = "clash",
  };
}

// Builds an item holding just the six required keys and puts the given text right before the
// closing brace. A non-empty argument must therefore start with a comma, as in ,"traffic":{}.
// Naming a key that is already present makes a repeated key, which two checks below do on purpose.
std::string item_with(std::string_view members) {
  return std::string(R"({"id":"s","name":"n","source":)") + std::string(k_url_source) +
         R"(,"last_update":1,"node_count":2,"enabled":true)" + std::string(members) + "}";
}

// Sends each source through three paths that must agree: the JSON value, the text, and an array
// with one slot per field. Node appears with and without a link because its link is optional, and
// Custom appears once for each core kind used here.
TEST(SubscriptionJson, EverySourceKindRoundTripsThroughValueTextAndArray) {
  const SubscriptionSource sources[] = {
      src::Url{"https://sub.example/a"},
      src::File{"/home/u/sub.yaml"},
      src::Text{"vless://a@b:1\ntrojan://c@d:2"},
      src::Node{"ss://x@y:3#n"},
      src::Node{std::nullopt},
      src::Custom{"{\"outbounds\":[]}", CustomConfigKind::Singbox},
      src::Custom{"proxies: []", CustomConfigKind::Mihomo},
      src::Custom{"{}", CustomConfigKind::Xray},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(subscription_source_kind(source));
    // Pairs a fully set subscription with one that keeps its member defaults, so both written and
    // omitted optional keys are covered for each source.
    for (const auto& s : {full_subscription(source), Subscription{.id = "i", .name = "n", .source = source}}) {
      const auto value = serialize_subscription_value(s);
      EXPECT_EQ(deserialize_subscription_map(value), s);
      const auto text = subscription_to_json(s);
      // Holds the text writer to the value writer: parsing the text must give the very value built
      // above.
      EXPECT_EQ(parse_value(text), value);

      // Derives the array form from the object form. Slots follow the record's own field order,
      // and a key the writer left out becomes null, so later values keep their positions. For an
      // absent format, slot seven is null and skipped_count still lands in slot eight.
      json::Value array = json::Value::array();
      for (const auto& f : subscription_record().fields())
        array.push_back(value.contains(f.key) ? value.at(std::string(f.key)) : json::Value());
      EXPECT_EQ(deserialize_subscription_map(array), s);
    }
  }
}

// Text, Node and Custom have no stored kind of their own: they are written as kind "file" with a
// marker path and a profile that tells them apart. These strings are the stored format, so
// changing one changes what the reader must recognise in saved data.
TEST(SubscriptionJson, WritesTheStoredSourceOfEachKind) {
  struct Case {
    SubscriptionSource source;
    std::string_view wire;
  };
  // An empty Node leaves the uri key out instead of writing null, whereas a Text or Custom source
  // carries its content key next to the marker path.
  const Case cases[] = {
      {src::Url{"u"}, R"({"kind":"url","url":"u"})"},
      {src::File{"p"}, R"({"kind":"file","path":"p"})"},
      {src::Text{"t"}, R"({"kind":"file","path":"brevanto:text","content":"t","profile":"text"})"},
      {src::Node{"ss://a"}, R"({"kind":"file","path":"brevanto:node","uri":"ss://a","profile":"node"})"},
      {src::Node{}, R"({"kind":"file","path":"brevanto:node","profile":"node"})"},
      {src::Custom{"c", CustomConfigKind::Mihomo},
       R"({"kind":"file","path":"brevanto:custom","content":"c","profile":"custom","config_kind":"mihomo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    json::TextWriter w;
    json::Codec<SubscriptionSource>::write(w, c.source);
    // The text comparison also fixes the key order and the lack of spaces; the next check holds
    // the value writer to the same wire form.
    EXPECT_EQ(w.text(), c.wire);
    EXPECT_EQ(serialize_source_wire(c.source), parse_value(c.wire));
  }
}

// Reads the smallest valid item, then the same item with nulls and with unknown keys. All three
// must end up equal, which shows that null and absent mean the same for format, traffic and
// user_agent.
TEST(SubscriptionJson, MissingOptionalKeysTakeDefaultsAndStayOutOnSave) {
  auto s = deserialize_subscription_map(parse_value(item_with("")));
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(*s, (Subscription{.id = "s",
                              .name = "n",
                              .source = src::Url{"https://sub.example/a?t=1"},
                              .last_update = 1,
                              .node_count = 2,
                              .enabled = true}));
  // The item has no interval key, so 1440 can only come from the default.
  EXPECT_EQ(s->auto_update_interval_min, 1440u);
  // Defaults are not all left out on save. The plain flags and numbers, skipped_count, via_proxy,
  // auto_update and the interval, are written even when the input lacked them, while the absent
  // format, traffic and user_agent get no key.
  EXPECT_EQ(serialize_subscription_value(*s),
            parse_value(std::string(R"({"auto_update":false,"auto_update_interval_min":1440,"enabled":true,)"
                                    R"("id":"s","last_update":1,"name":"n","node_count":2,"skipped_count":0,)"
                                    R"("source":)") +
                        std::string(k_url_source) + R"(,"via_proxy":false})"));

  auto nulls =
      deserialize_subscription_map(parse_value(item_with(R"(,"format":null,"traffic":null,"user_agent":null)")));
  EXPECT_EQ(nulls, *s);

  // Unknown keys, and keys of a source the decided kind does not use, are
  // dropped at the next save.
  auto extra = deserialize_subscription_map(parse_value(
      R"({"id":"s","name":"n","last_update":1,"node_count":2,"enabled":true,"future":{"x":[1]},)"
      R"("source":{"kind":"url","url":"https://sub.example/a?t=1","content":"stale","x":1}})"));
  EXPECT_EQ(extra, *s);
}

// A traffic record with no values is different from no traffic at all: it reads as a present but
// empty record and is saved as {}, so the distinction survives a round trip.
TEST(SubscriptionJson, EmptyTrafficIsKeptAsAnEmptyRecord) {
  auto s = deserialize_subscription_map(parse_value(item_with(R"(,"traffic":{})")));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  ASSERT_TRUE(s->traffic.has_value());
  EXPECT_EQ(*s->traffic, SubscriptionTraffic{});
  EXPECT_EQ(serialize_subscription_value(*s).at("traffic"), json::Value::object());

  struct Case {
    std::string_view json;
    SubscriptionTraffic traffic;
  };
  // The array form may stop early, and null skips a slot. For [1,null,3], upload is 1, download
  // stays absent and total is 3. In the last row a quota_remaining of 0 stays a set value, and
  // expire takes the largest i64.
  const Case cases[] = {
      {"[]", {}},
      {"[1,null,3]", {.upload = 1, .total = 3}},
      {R"([null,null,null,null,-1,"soon"])", {.expire = -1, .expire_text = "soon"}},
      {R"({"expire":9223372036854775807,"quota_remaining":0,"unknown":"x"})",
       {.quota_remaining = 0, .expire = 9223372036854775807}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(deserialize_subscription_traffic_map(parse_value(c.json)), c.traffic);
  }
}

// Covers sources whose kind must be worked out from several keys. The kind is matched without
// regard to case or surrounding blanks, and a "file" becomes Text, Node or Custom when either its
// profile or its marker path says so.
TEST(SubscriptionJson, DecidesTheKindOfStoredSources) {
  struct Case {
    std::string_view wire;
    SubscriptionSource source;
  };
  const Case cases[] = {
      {R"({"kind":" URL\t","url":" u "})", src::Url{" u "}},
      {R"({"kind":"url"})", src::Url{""}},
      {R"({"kind":"file","profile":"text","content":"c"})", src::Text{"c"}},
      {R"({"kind":"file","path":" brevanto:text "})", src::Text{""}},
      {R"({"kind":"text","content":"c"})", src::Text{"c"}},
      {R"({"kind":"file","profile":" Node ","uri":"  "})", src::Node{}},
      {R"({"kind":"node","uri":" ss://a "})", src::Node{" ss://a "}},
      {R"({"kind":"file","path":"brevanto:custom","config_kind":" CLASH "})",
       src::Custom{"", CustomConfigKind::Mihomo}},
      {R"({"kind":"custom","content":"x","config_kind":"sing-box"})", src::Custom{"x", CustomConfigKind::Singbox}},
      {R"({"kind":"custom","config_kind":"Xray"})", src::Custom{"", CustomConfigKind::Xray}},
      {R"({"kind":"custom","config_kind":"v2ray"})", src::Custom{"", CustomConfigKind::Singbox}},
      {R"({"kind":"custom"})", src::Custom{"", CustomConfigKind::Singbox}},
      {R"({"kind":"file","path":"brevanto:singbox","content":"{}"})", src::Custom{"{}", CustomConfigKind::Singbox}},
      {R"({"kind":"SingBox"})", src::Custom{"", CustomConfigKind::Singbox}},
      {R"({"kind":"file"})", src::File{""}},
      {R"({"kind":"","path":"  /a b/c.txt \n"})", src::File{"/a b/c.txt"}},
      {R"(["file","ignored","brevanto:node",null,"vmess://x"])", src::Node{"vmess://x"}},
      {R"(["url","u"])", src::Url{"u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto source = read_subscription_source(parse_value(c.wire));
    ASSERT_TRUE(source.has_value()) << source.error().text;
    EXPECT_EQ(*source, c.source);
  }
}

// Compares complete error texts, so the wording is part of what is tested. Each row spoils one
// item or its source, traffic or array form, and expects the message of the first problem the
// reader reports.
TEST(SubscriptionJson, RefusesMalformedItemsWithTheReaderTexts) {
  // Copied into a string because the rows join it to literals with +, which is not defined between
  // a literal and a string_view.
  const std::string source(k_url_source);
  struct Case {
    std::string json, error;
  };
  // Missing fields are reported in record order: {"name":"n"} lacks several but names id. Null is
  // refused for last_update, enabled and skipped_count, so having a default does not make a field
  // nullable. The number 4294967296 is one past the u32 limit, and 1.0 is refused as a float
  // although it is whole. Unlike an unknown config_kind, an unknown source kind is an error,
  // quoted trimmed and in lower case. Arrays fail when too short for the required values or when
  // longer than the record.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Subscription"},
      {R"("s")", R"(invalid type: string "s", expected struct Subscription)"},
      {R"({"id":"s","name":"n","source":)" + source + R"(,"node_count":2,"enabled":true})",
       "missing field `last_update`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"s","name":"n"})", "missing field `source`"},
      // A parsed object keeps the last of a repeated key.
      {item_with(R"(,"last_update":null)"), "invalid type: null, expected i64"},
      {R"({"id":"s","name":"n","source":)" + source + R"(,"last_update":null,"node_count":2,"enabled":true})",
       "invalid type: null, expected i64"},
      {R"({"id":"s","name":"n","source":)" + source + R"(,"last_update":1.0,"node_count":2,"enabled":true})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"s","name":"n","source":)" + source + R"(,"last_update":1,"node_count":2,"enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"s","name":"n","source":)" + source + R"(,"last_update":1,"node_count":-1,"enabled":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"s","name":"n","source":)" + source +
           R"(,"last_update":1,"node_count":4294967296,"enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {item_with(R"(,"skipped_count":null)"), "invalid type: null, expected u32"},
      {R"({"id":"s","name":"n","source":{"kind":"xray"},"last_update":1,"node_count":2,"enabled":true})",
       "unknown subscription source kind: xray"},
      {R"({"id":"s","name":"n","source":{"kind":" Xray "},"last_update":1,"node_count":2,"enabled":true})",
       "unknown subscription source kind: xray"},
      {R"({"id":"s","name":"n","source":null,"last_update":1,"node_count":2,"enabled":true})",
       "invalid type: null, expected struct SourceWire"},
      {R"({"id":"s","name":"n","source":{"url":"u"},"last_update":1,"node_count":2,"enabled":true})",
       "missing field `kind`"},
      {R"({"id":"s","name":"n","source":{"kind":"url","url":5},"last_update":1,"node_count":2,"enabled":true})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"s","name":"n","source":[],"last_update":1,"node_count":2,"enabled":true})",
       "invalid length 0, expected struct SourceWire with 7 elements"},
      {R"({"id":"s","name":"n","source":["url",null,null,null,null,null,null,null],"last_update":1,)"
       R"("node_count":2,"enabled":true})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"id":"s","name":"n","source":)" + source +
           R"(,"last_update":1,"node_count":2,"enabled":true,"traffic":"lots"})",
       R"(invalid type: string "lots", expected struct SubscriptionTraffic)"},
      {R"({"id":"s","name":"n","source":)" + source +
           R"(,"last_update":1,"node_count":2,"enabled":true,"traffic":{"upload":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"s","name":"n","source":)" + source +
           R"(,"last_update":1,"node_count":2,"enabled":true,"traffic":[1,2,3,4,5,"t",7]})",
       "invalid length 7, expected fewer elements in array"},
      {R"(["s","n",)" + source + ",1,2]", "invalid length 5, expected struct Subscription with 13 elements"},
      {R"(["s","n",)" + source + ",1,2,true,null,0,false,false,1440,null,null,null]",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(deserialize_subscription_map(parse_value(c.json))), c.error);
  }
  // Read from text, a repeated key is itself refused.
  auto twice = json::read_record_text(subscription_record(), item_with(R"(,"name":"again")"));
  // The item already has a name, so the added one is the repeat. Parsing to a value first would
  // hide it, because the parsed object keeps one entry per key; only the direct text reader can
  // see both.
  ASSERT_FALSE(twice.has_value());
  // Only the start of the message is compared, so whatever follows the field name is left open
  // here.
  EXPECT_TRUE(twice.error().starts_with("duplicate field `name`")) << twice.error();
}

// Positional items need the first six values, id to enabled; the seven after them may be cut off
// and then take their defaults.
TEST(SubscriptionJson, ArrayFormTakesDefaultsAfterTheSixRequiredValues) {
  // The source is itself an array here. Its first slot says "file", and the "text" in the sixth
  // slot, the profile, turns it into a Text source with the content "pasted".
  const std::string item = R"(["s","n",["file","",null,"pasted",null,"text"],7,3,false])";
  auto s = deserialize_subscription_map(parse_value(item));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(*s,
            (Subscription{.id = "s", .name = "n", .source = src::Text{"pasted"}, .last_update = 7, .node_count = 3}));

  auto with_traffic = deserialize_subscription_map(
      parse_value(R"(["s","n",["url","u"],7,3,false,"uri_list",1,true,true,60,[5],"ua"])"));
  ASSERT_TRUE(with_traffic.has_value()) << with_traffic.error().text;
  // The one-element traffic array [5] fills upload and leaves the rest absent. It sits in slot
  // twelve of the full thirteen, between the interval of 60 and the user agent.
  EXPECT_EQ(with_traffic->traffic, SubscriptionTraffic{.upload = 5});
  EXPECT_EQ(with_traffic->user_agent, "ua");
  EXPECT_EQ(with_traffic->auto_update_interval_min, 60u);
}

// The entry writers set one key of an existing object. The root starts with a string and a number
// under two of the keys, so a writer that merged or appended instead of replacing would fail.
TEST(SubscriptionJson, StoreEntryWritersReplaceTheirKey) {
  json::Value root = parse_value(R"({"subscriptions":"old","traffic":1})");
  const SharedList<Subscription> list{Subscription{.id = "a", .source = src::File{"f"}},
                                      Subscription{.id = "b", .source = src::Node{}}};
  value_entry_subscriptions(root, "subscriptions", list);
  ASSERT_TRUE(root.at("subscriptions").is_array());
  ASSERT_EQ(root.at("subscriptions").size(), 2u);
  EXPECT_EQ(root.at("subscriptions")[1], serialize_subscription_value(list[1]));

  // Absent traffic is written here as an explicit null. This differs from saving a whole
  // subscription, where the traffic key is left out.
  value_entry_opt_subscription_traffic(root, "traffic", std::nullopt);
  EXPECT_TRUE(root.at("traffic").is_null());
  value_entry_opt_subscription_traffic(root, "traffic", SubscriptionTraffic{.total = 9});
  EXPECT_EQ(root.at("traffic"), parse_value(R"({"total":9})"));
  // The root has no source key before this call, so the writer must also be able to add one.
  value_entry_source_wire(root, "source", src::Url{"u"});
  EXPECT_EQ(root.at("source"), parse_value(R"({"kind":"url","url":"u"})"));
  // An empty list has to give an empty array and not null.
  EXPECT_EQ(subscription_list_to_value({}), json::Value::array());
}

// Summary rows have a fixed key order, and absent values are not treated alike: format is written
// as null, while custom_kind, traffic and node_summary are left out.
TEST(SubscriptionSummaryJson, WritesRowsInTheirOrder) {
  SubscriptionSummary plain{.id = "a",
                            .name = "n",
                            .source_kind = "url",
                            .source_display = "https://x/…",
                            .last_update = 1,
                            .node_count = 2,
                            .enabled = true,
                            .auto_update_interval_min = 1};
  // Starts from the plain row and sets the optional parts, so the expected text shows where each
  // one goes: custom_kind before last_update, traffic and node_summary at the end. The last member
  // of the node summary is absent and gets no key.
  SubscriptionSummary custom = plain;
  custom.source_kind = "custom";
  custom.custom_kind = CustomConfigKind::Xray;
  custom.format = "manual";
  custom.traffic = SubscriptionTraffic{.download = 2, .expire = 3};
  custom.node_summary = NodeSummary{"vless", "h", 443, true, "ws", std::nullopt};
  SubscriptionSummary empty_traffic = plain;
  empty_traffic.traffic = SubscriptionTraffic{};

  struct Case {
    SubscriptionSummary row;
    std::string_view text;
  };
  const Case cases[] = {
      {plain,
       R"({"id":"a","name":"n","source_kind":"url","source_display":"https://x/…","last_update":1,"node_count":2,)"
       R"("enabled":true,"format":null,"skipped_count":0,"auto_update":false,"auto_update_interval_min":1})"},
      {custom,
       R"({"id":"a","name":"n","source_kind":"custom","source_display":"https://x/…","custom_kind":"xray",)"
       R"("last_update":1,"node_count":2,"enabled":true,"format":"manual","skipped_count":0,"auto_update":false,)"
       R"("auto_update_interval_min":1,"traffic":{"download":2,"expire":3},)"
       R"("node_summary":{"protocol":"vless","server":"h","port":443,"tls":true,"transport":"ws"}})"},
      {empty_traffic,
       R"({"id":"a","name":"n","source_kind":"url","source_display":"https://x/…","last_update":1,"node_count":2,)"
       R"("enabled":true,"format":null,"skipped_count":0,"auto_update":false,"auto_update_interval_min":1,)"
       R"("traffic":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact text pins order and spacing, and the two checks after it hold the value writer and the
    // reader to that same text.
    EXPECT_EQ(subscription_summary_to_json(c.row), c.text);
    EXPECT_EQ(subscription_summary_to_value(c.row), parse_value(c.text));
    EXPECT_EQ(json::Codec<SubscriptionSummary>::read(parse_value(c.text)), c.row);
  }
  const SubscriptionSummary rows[] = {plain, plain};
  // The list text must be the single-row texts joined by a comma inside brackets. The same row is
  // used twice, so a list that dropped duplicates would fail.
  EXPECT_EQ(subscription_summary_list_to_json(rows), "[" + subscription_summary_to_json(plain) + "," +
                                                          subscription_summary_to_json(plain) + "]");
  EXPECT_EQ(subscription_summary_list_to_json({}), "[]");
}

// An empty url is still written as an empty string, so a row has both keys in either case.
TEST(SubscriptionUrlJson, WritesIdThenUrl) {
  const SubscriptionUrl rows[] = {{"a", "https://x"}, {"b", ""}};
  EXPECT_EQ(subscription_url_list_to_json(rows), R"([{"id":"a","url":"https://x"},{"id":"b","url":""}])");
}

// Case and outer blanks, including a newline, are ignored, and "clash" is another name for Mihomo.
// Blanks inside a name are not removed, so "sing box" is unknown. Unknown text gives no value
// here; the Singbox fallback seen for stored sources is not part of this function.
TEST(CoreKindText, ReadsCoreNamesLeniently) {
  const std::pair<std::string_view, std::optional<CustomConfigKind>> cases[] = {
      {"singbox", CustomConfigKind::Singbox}, {" Sing-Box ", CustomConfigKind::Singbox},
      {"MIHOMO", CustomConfigKind::Mihomo},   {"clash", CustomConfigKind::Mihomo},
      {"xray\n", CustomConfigKind::Xray},     {"", std::nullopt},
      {"sing box", std::nullopt},             {"v2ray", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_core_kind_text(text), kind);
  }
}

}  // namespace
}  // namespace brevanto
