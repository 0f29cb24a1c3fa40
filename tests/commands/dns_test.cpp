#include "commands/dns.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/state.hpp"
#include "dns/user_rules_file.hpp"
#include "domain/dns_json.hpp"
#include "json/parse.hpp"
#include "support/counting_effects.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class DnsCommands : public ::testing::Test {
 protected:
  DnsCommands() {
    StoreData data{.schema_version = k_store_schema_version};
    data.dns = default_dns_settings();
    ensure_builtin_dns_rule_sets(data.dns);
    testing::in_memory_edit(state.store)->dns = data.dns;
    state.settings_effects = std::make_unique<testing::CountingEffects>(applies);
    state.hosts_file = dir.write("hosts", "10.0.0.1 Alpha.Lan beta # two names\nnot-an-ip name\n::1 localhost\n");
  }

  DnsSettings stored() { return state.store.read()->dns; }
  std::string settings_arg(const DnsSettings& s) { return dns_settings_to_json(s); }
  std::filesystem::path export_file() { return dns::user_dns_rules_path(dir.path()); }

  testing::TempDir dir;
  std::atomic<int> applies = 0;
  AppState state{dir.path(), dir.path() / "resources", StoreData{.schema_version = k_store_schema_version}};
};

TEST_F(DnsCommands, GetAnswersTheStoredSettings) {
  EXPECT_EQ(get_dns_settings(state, parse_value("{}")), dns_settings_to_json(stored()));
}

TEST_F(DnsCommands, UpdateCleansRemoteResolversStoresExportsAndApplies) {
  DnsSettings next = stored();
  next.remote_dns = {" https://dns.example/dns-query ", "https://dns.example/dns-query", "", "https://b.example/q"};
  next.rule_sets.push_back({.id = "mine",
                            .name = "Mine",
                            .kind = DnsRuleSetKind::Dns,
                            .dns_rules = {{.id = "r1", .payload = " ads.example ", .action = DnsAction::Remote}}});
  next.rule_sets.erase(next.rule_sets.begin());  // the built-in set comes back

  auto reply = update_dns_settings(state, parse_value(R"({"settings":)" + settings_arg(next) + "}"));
  ASSERT_TRUE(reply) << reply.error();
  const auto now = stored();
  EXPECT_EQ(*reply, dns_settings_to_json(now));
  EXPECT_EQ(now.remote_dns, (std::vector<std::string>{"https://dns.example/dns-query", "https://b.example/q"}));
  ASSERT_EQ(now.rule_sets.size(), 3u);
  EXPECT_EQ(now.rule_sets[0].id, "builtin-dns");
  EXPECT_FALSE(now.rule_sets[0].enabled);
  EXPECT_EQ(applies, 1);
  EXPECT_TRUE(std::filesystem::exists(state.store_path));
  EXPECT_NE(testing::read_file(export_file()).find("\nDOMAIN-SUFFIX,ads.example,REMOTE\n"), std::string::npos);
}

TEST_F(DnsCommands, ApplyFalseStillStoresAndExportsButQueuesNothing) {
  for (std::string_view apply : {R"(,"apply":false)", R"(,"apply":null)", ""}) {
    SCOPED_TRACE(apply);
    applies = 0;
    auto reply = update_dns_settings(state, parse_value(R"({"settings":{})" + std::string(apply) + "}"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(applies, apply.find("false") == std::string_view::npos ? 1 : 0);
  }
}

TEST_F(DnsCommands, UpdateRefusesAResolverThatIsNotDoHAndChangesNothing) {
  const auto before = stored();
  struct Case {
    std::string_view name, remote, error;
  };
  const Case cases[] = {
      {"upper-case scheme", R"(["HTTPS://a.example/q"])",
       "invalid remote DNS entry 'HTTPS://a.example/q': only https:// (DoH) URLs are supported"},
      {"tls", R"([" tls://1.1.1.1 "])", "invalid remote DNS entry 'tls://1.1.1.1': only https:// (DoH) URLs are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        update_dns_settings(state, parse_value(R"({"settings":{"remote_dns":)" + std::string(c.remote) + "}}"));
    EXPECT_EQ(reply, CommandResult(std::unexpected(std::string(c.error))));
  }
  // A bad ninth entry is dropped before the check.
  std::string ten = "[";
  for (int i = 0; i < 8; ++i) ten += "\"https://r" + std::to_string(i) + ".example/q\",";
  ten += "\"tls://late\"]";
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(applies, 0);
  ASSERT_TRUE(update_dns_settings(state, parse_value(R"({"settings":{"remote_dns":)" + ten + "}}")));
  EXPECT_EQ(stored().remote_dns.size(), 8u);
}

TEST_F(DnsCommands, ArgumentsOfTheWrongShapeAreNamed) {
  struct Case {
    std::string_view name, args, starts;
  };
  const Case cases[] = {
      {"settings missing", "{}", "command update_dns_settings missing required key settings"},
      {"settings a string", R"({"settings":"x"})", "invalid args `settings` for command `update_dns_settings`: "},
      {"apply a number", R"({"settings":{},"apply":1})", "invalid args `apply` for command `update_dns_settings`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = update_dns_settings(state, parse_value(c.args));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.starts)) << reply.error();
  }
  EXPECT_EQ(reset_dns_defaults(state, parse_value(R"({"section":3})")).error().substr(0, 45),
            "invalid args `section` for command `reset_dns");
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
}

TEST_F(DnsCommands, ResetRulesRefillsTheBuiltInSetAndKeepsTheRest) {
  // The list installed beside the program wins over the build-time one.
  dir.write("resources/dns/builtin-dns-rules.list", "DOMAIN,installed.example,CN\n");
  {
    auto data = testing::in_memory_edit(state.store);
    data->dns.rule_sets[0].dns_rules.clear();
    data->dns.rule_sets.push_back({.id = "user", .name = "User", .kind = DnsRuleSetKind::Hosts});
  }
  auto reply = reset_dns_defaults(state, parse_value(R"({"section":"  Rules ","apply":false})"));
  ASSERT_TRUE(reply) << reply.error();
  const auto now = stored();
  EXPECT_EQ(*reply, dns_settings_to_json(now));
  ASSERT_EQ(now.rule_sets[0].dns_rules.size(), 1u);
  EXPECT_EQ(now.rule_sets[0].dns_rules[0].payload, "installed.example");
  EXPECT_FALSE(now.rule_sets[0].enabled);
  EXPECT_EQ(now.rule_sets.back().id, "user");
  EXPECT_EQ(applies, 0);
  // The built-in set is disabled, so no rule is in force: no export file.
  EXPECT_FALSE(std::filesystem::exists(export_file()));
  EXPECT_TRUE(std::filesystem::is_directory(export_file().parent_path()));
}

TEST_F(DnsCommands, ResetRefusesAnotherSection) {
  EXPECT_EQ(reset_dns_defaults(state, parse_value(R"({"section":" Hosts"})")),
            CommandResult(std::unexpected(std::string("config error: unknown DNS reset section: hosts (use rules)"))));
  EXPECT_EQ(reset_dns_defaults(state, parse_value(R"({"section":"  "})")),
            CommandResult(std::unexpected(std::string("config error: unknown DNS reset section:  (use rules)"))));
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
}

TEST_F(DnsCommands, ReadSystemHostsListsEveryNameWithItsAddress) {
  auto reply = read_system_hosts(state, parse_value("{}"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"([{"id":"sys-0","enabled":true,"domain":"alpha.lan","addr":"10.0.0.1"},)"
            R"({"id":"sys-1","enabled":true,"domain":"beta","addr":"10.0.0.1"},)"
            R"({"id":"sys-2","enabled":true,"domain":"localhost","addr":"::1"}])");
  state.hosts_file = dir.path() / "missing";
  EXPECT_EQ(read_system_hosts(state, parse_value("{}")), CommandResult("[]"));
}

TEST_F(DnsCommands, DiagnoseWithoutACoreExplainsPathsOnly) {
  auto reply = diagnose_dns(state, parse_value(R"({"domains":["https://Alpha.Lan:443/x","alpha.lan","."]})"));
  ASSERT_TRUE(reply) << reply.error();
  auto report = json::parse_json(*reply);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["running"], false);
  ASSERT_EQ((*report)["results"].size(), 1u);
  const auto& result = (*report)["results"][0];
  EXPECT_EQ(result["domain"], "Alpha.Lan");
  EXPECT_EQ(result["query"], nullptr);
  EXPECT_EQ(result["query_note"], "内核未运行，仅展示配置路径");
  EXPECT_EQ(result["path"]["strategy"], "local");
  EXPECT_EQ(result["path"]["matched_by"], "FakeIP 旁路后缀（lan）");
  EXPECT_EQ(diagnose_dns(state, parse_value(R"({"domains":"a"})")).error().substr(0, 40),
            "invalid args `domains` for command `diag");
}

}  // namespace
}  // namespace brevanto::commands
