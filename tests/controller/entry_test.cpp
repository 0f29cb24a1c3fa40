/*
 * Checks how raw controller data becomes display rows and entries. The first test turns raw
 * connections into rows and recognises probe traffic; the second builds entries from live rows and
 * from stored request records, then checks the JSON form of the latter.
 */
#include "controller/entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevanto::controller {
namespace {

RawConnection raw(RawMetadata m, std::vector<std::string> chains = {}) {
  return RawConnection{.id = "1", .metadata = std::move(m), .chains = std::move(chains)};
}

TEST(ConnectionEntry, RowsTakeDestinationSourceProcessAndNodeFromTheController) {
  struct Case {
    RawMetadata meta;
    std::vector<std::string> chains;
    std::string destination, source, process, node_tag;
  };
  // A host wins over the destination IP, and a missing port leaves no colon there, while an empty
  // source still shows one. The process is the last path part for either slash style unless a name
  // is given. For the node, generic names such as Proxy and URL-Test are passed over, so my-group
  // is taken from the third chain.
  const std::vector<Case> cases = {
      {{.source_ip = "192.0.2.1", .destination_ip = "192.0.2.7", .source_port = "50000", .destination_port = "443",
        .host = "site.example"},
       {"node-0123456789abcdef", "Proxy"}, "site.example:443", "192.0.2.1:50000", "", "node-0123456789abcdef"},
      {{.destination_ip = "192.0.2.7", .destination_port = "443", .process_path = "C:\\Program Files\\App\\app.exe"},
       {"Proxy", "GLOBAL"}, "192.0.2.7:443", ":", "app.exe", "GLOBAL"},
      {{.host = "site.example", .process_path = "/usr/bin/curl"}, {"URL-Test", "my-group", "proxy"}, "site.example",
       ":", "curl", "my-group"},
      {{.process_path = "C:\\dir\\"}, {}, "\u2014", ":", "", "\u2014"},
      {{.process_path = "/x/y", .process = "named"}, {}, "\u2014", ":", "named", "\u2014"},
  };
  for (const auto& c : cases) {
    const auto row = connection_row_from_raw(raw(c.meta, c.chains));
    EXPECT_EQ(row.destination, c.destination);
    EXPECT_EQ(row.source, c.source);
    EXPECT_EQ(row.process, c.process);
    EXPECT_EQ(row.node_tag, c.node_tag);
  }
  // The inbound name must match in full: mixed/probe-in counts, probe-in-2 does not. The rule text
  // alone is enough as well.
  EXPECT_TRUE(is_probe_connection(raw({.type = "mixed/probe-in"})));
  EXPECT_TRUE(is_probe_connection({.rule = "inbound=probe-in => node-b"}));
  EXPECT_FALSE(is_probe_connection(raw({.type = "probe-in-2"})));
}

TEST(ConnectionEntry, EntriesAddNamesChainsAndRuleDisplay) {
  EXPECT_EQ(format_rule_display("RuleSet", "geo"), "RuleSet(geo)");
  EXPECT_EQ(format_rule_display("Match", ""), "Match");
  EXPECT_EQ(format_rule_display("", "p"), "p");
  EXPECT_EQ(format_rule_display("", ""), "\u2014");

  const NodeTagMap names = {{"node-a", {"Tokyo 1", "Sub A"}}};
  // The id is blank, so a replacement is joined from network, destination, source, process and
  // start time.
  ConnectionRow row{.id = "  ",
                    .destination = "site.example:443",
                    .network = "tcp",
                    .source = "192.0.2.1:50000",
                    .process = "app.exe",
                    .chains = {"a", "b", "c"},
                    .node_tag = "node-a",
                    .start = "2024-01-01T00:00:00Z"};
  auto e = build_connection_entry(row, names);
  EXPECT_EQ(e.id, "tcp|site.example:443|192.0.2.1:50000|app.exe|2024-01-01T00:00:00Z");
  EXPECT_EQ(e.chains_display, "a \u2192 b \u2192 c");
  EXPECT_EQ(e.node_name, "Tokyo 1");
  EXPECT_EQ(e.subscription_name, "Sub A");
  // A live row has no recorded times and is not closed.
  EXPECT_FALSE(e.first_seen || e.last_seen || e.closed_at || e.closed);

  // node-x is missing from the name map, so the tag itself serves as the name and the subscription
  // stays empty.
  RequestRecord rec{.id = "r", .node_tag = "node-x", .chains = {"one"}, .first_seen = 5, .last_seen = 9, .closed = true};
  auto r = build_request_entry(rec, names);
  EXPECT_EQ(r.node_name, "node-x");
  EXPECT_EQ(r.subscription_name, "");
  EXPECT_EQ(r.chains_display, "one");
  EXPECT_EQ(r.start, "");
  EXPECT_EQ(r.first_seen, 5);

  const auto j = connection_record_json(r);
  // The fixed count catches a field added or lost; an unset closed_at is written as null and not
  // left out.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_TRUE(j["closed_at"].is_null());
  EXPECT_EQ(j["closed"], true);
}

}  // namespace
}  // namespace brevanto::controller
