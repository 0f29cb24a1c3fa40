/*
 * Exercises the rule and rule set operations against a store held in memory and a temporary data
 * directory. A fixture seeds the store with one node and one chain, builds the context that the
 * operations take, and attaches a queue whose workers are recorded but not run. The tests call an
 * operation and then look at its answer, the stored sets, the export file on disk and whether the
 * queue has a worker, so asking for a re-application can be told apart from performing one.
 * Refusals are compared by their exact message text.
 */
#include "rules/rule_tasks.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "domain/rule_build.hpp"
#include "rules/rule_export.hpp"
#include "storage/data_dir.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::rules {
namespace {

using testing::ids_of;

// The id that new_rule gives does not depend on the order key, so two calls with the same payload
// yield rules with equal ids. Tests below rely on this to place one id in two sets.
Rule rule(std::string payload, std::int32_t ord = 10, bool enabled = true) {
  auto r = new_rule(RuleType::DomainSuffix, std::move(payload), RuleTarget::Proxy, ord);
  r.enabled = enabled;
  return r;
}

// The name is derived from the id, so set a is called "set a", and the duplicate name checks
// depend on that spelling. A set is enabled unless told otherwise, even when it holds no rules.
RuleSet set(std::string id, std::vector<Rule> rules = {}, bool enabled = true) {
  return RuleSet{.id = id, .name = "set " + id, .enabled = enabled, .rules = std::move(rules)};
}

// Leaving out the path gives a remote set with no cached file recorded. It holds no rules of its
// own.
RuleSet remote_set(std::string id, std::optional<std::string> local_path = std::nullopt) {
  auto s = set(std::move(id));
  s.remote = RemoteRuleSetConfig{.url = "https://example.com/x.srs", .local_path = std::move(local_path)};
  return s;
}

// A store in a temporary data directory, with a queue that records whether
// a re-application was asked for and which events went out.
struct RuleTasksFixture {
  testing::TempDir dir;
  storage::NamedLock<StoreData> data{"store"};
  storage::NamedLock<> persistence{"store_persistence"};
  RuleApplyQueue queue;
  // Worker functions handed over by the queue pile up here and nothing runs them. A request for a
  // re-application therefore stays visible for the rest of a test, and no worker can change files
  // or events behind its back.
  std::vector<std::function<void()>> workers;
  std::vector<std::string> events;
  // Members are initialised in the order they are declared, and this one is built from dir, data,
  // persistence and queue, so it has to stay below them.
  RulesContext ctx{{data, persistence, storage::store_path_for(dir.path())},
                   dir.path(),
                   queue,
                   [](const storage::BuiltinRuleSetDef& def) { return storage::builtin_remote_rule_set(def); }};

  // The seeded data is what the target checks look up: node n1, named HK 01, belongs to
  // subscription s, and chain c1 has no hops.
  explicit RuleTasksFixture(std::vector<RuleSet> sets = {}) {
    StoreData store;
    store.rule_sets = std::move(sets);
    StoredNode hk;
    hk.subscription_id = "s";
    hk.node.id = "n1";
    hk.node.name = "HK 01";
    store.subscriptions.push_back(testing::url_subscription("s"));
    store.nodes.push_back(hk);
    store.chains = {ProxyChain{.id = "c1", .name = "Relay", .hops = {}}};
    *testing::in_memory_edit(data) = std::move(store);
    // A runtime that reports a stopped core and succeeds at each restart, so the queue can be
    // attached without a real process.
    struct Inert final : RuleApplyRuntime {
      bool is_core_running() override { return false; }
      std::expected<void, AppError> restart_for_rule_apply() override { return {}; }
      std::expected<void, AppError> restart_after_error() override { return {}; }
    };
    // The emit and spawn callbacks capture this, so the fixture has to keep its address and must
    // not be copied or moved once built. Events are stored as name, space and payload, the form
    // the tests compare with.
    queue.attach({.runtime = std::make_shared<Inert>(),
                  .sleeper = &thread_sleeper(),
                  .emit = [this](std::string_view e, std::string p) { events.push_back(std::string(e) + " " + p); },
                  .spawn = [this](std::function<void()> w) { workers.push_back(std::move(w)); }});
  }
  bool queued() { return queue.worker_running(); }
  std::vector<RuleSet> sets() { return data.read()->rule_sets; }
  // The set is copied while the read guard is alive, into a static that the next call overwrites.
  // A returned reference is good until then, so a value needed later has to be copied, as the
  // tests do with ids. The id must exist, because the lookup result is dereferenced straight away.
  const RuleSet& first(std::string_view id) {
    static RuleSet copy;
    copy = *storage::find_rule_set(data.read()->rule_sets, id);
    return copy;
  }
  // Export files are found by set id, so this tells which set an operation wrote out.
  bool exported(std::string_view id) { return std::filesystem::exists(rule_set_file_path(dir.path(), id)); }
};

// Passing nullopt leaves the choice of set to save_rule. No enabled value is given, which lets
// save_rule keep the flag of a rule it replaces.
SaveRuleInput input(std::string payload, std::optional<std::string> set_id = "a") {
  return SaveRuleInput{.set_id = std::move(set_id), .rule_type = RuleType::DomainSuffix, .payload = std::move(payload),
                       .target = RuleTarget::Proxy};
}

TEST(SaveRule, RefusesWithTheExactTextAndChangesNothing) {
  struct Case {
    std::string_view name;
    std::function<void(SaveRuleInput&)> change;
    std::string message;
  };
  // Each entry turns a plain proxy input into one that must be refused. In the keyword conflict,
  // HK and "hk " are the same word once trimmed and compared without case, so the message names it
  // once, in the spelling that came first: HK、JP. The smart case fails because the only node is HK
  // 01 and the filter asks for US.
  const Case cases[] = {
      {"geoip", [](auto& i) { i.rule_type = RuleType::Geoip; },
       "config error: GEOIP 规则已不被 sing-box 1.12+ 支持，请改用 DOMAIN-SUFFIX / IP-CIDR"},
      {"blank payload", [](auto& i) { i.payload = "   "; }, "config error: payload empty"},
      {"unknown set", [](auto& i) { i.set_id = "zz"; }, "item not found: zz"},
      {"remote set", [](auto& i) { i.set_id = "r"; }, "config error: 远程规则集不能编辑单项"},
      {"node without id", [](auto& i) { i.target = RuleTarget::Node; },
       "config error: 指定节点出口需要选择一个节点"},
      {"unknown node", [](auto& i) { i.target = RuleTarget::Node, i.node_id = "gone"; },
       "config error: 指定的节点不存在或已从订阅中移除，请重新选择"},
      {"keyword conflict",
       [](auto& i) { i.target = RuleTarget::Smart, i.smart_include = {"HK", "hk ", "JP"}, i.smart_exclude = {"hk", "jp"}; },
       "config error: 智能模式：关键字不能同时出现在白名单与黑名单中：HK、JP"},
      {"no smart match", [](auto& i) { i.target = RuleTarget::Smart, i.smart_include = {"US"}; },
       "config error: 智能模式：当前没有符合关键字条件的节点，请调整白名单/黑名单或先导入订阅"},
      {"chain without id", [](auto& i) { i.target = RuleTarget::Chain; }, "config error: 链路出口需要选择一个链路"},
      {"unknown chain", [](auto& i) { i.target = RuleTarget::Chain, i.chain_id = "x"; },
       "config error: 指定的链路不存在，请重新选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTasksFixture f({set("a", {rule("old.example")}), remote_set("r")});
    // The strategy smart lets the rule's own target through.
    testing::in_memory_edit(f.data)->rule_sets[0].strategy = RuleSetStrategy::Smart;
    // Taken after the strategy edit, so the later comparison covers just what save_rule did.
    const auto before = f.sets();
    auto in = input("new.example");
    c.change(in);
    auto saved = save_rule(f.ctx, in);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.message);
    // A refusal has to come before the first write, which is why the stored sets, the export file
    // and the queue are all looked at.
    EXPECT_EQ(f.sets(), before);
    EXPECT_FALSE(f.exported("a"));
    EXPECT_FALSE(f.queued());
  }
}

// With no set named, the remote set and the disabled one are passed over and set a is taken. Its
// highest key is 25, so the new rule gets 25 + 10 = 35.
TEST(SaveRule, ChoosesTheSetTargetAndOrderKey) {
  RuleTasksFixture f({remote_set("r"), set("off", {}, false), set("a", {rule("x.example", 10), rule("y.example", 25)})});
  testing::in_memory_edit(f.data)->rule_sets[2].strategy = RuleSetStrategy::Direct;

  auto saved = save_rule(f.ctx, input("  new.example ", std::nullopt));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->payload, "new.example");
  EXPECT_EQ(saved->target, RuleTarget::Direct) << "the set's strategy decides";
  EXPECT_EQ(saved->ord, 35);
  // The rule compared with is built with key 0 while the saved one has 35, so the key plays no
  // part in the id. That is what lets a second save of the same content find the rule it has to
  // replace.
  EXPECT_EQ(saved->id, new_rule(RuleType::DomainSuffix, "new.example", RuleTarget::Direct, 0).id);
  EXPECT_TRUE(f.exported("a"));
  EXPECT_TRUE(f.queued());

  // The same content again replaces the rule in place with a new key.
  auto again = save_rule(f.ctx, input("new.example", std::nullopt));
  ASSERT_TRUE(again);
  // The highest key is taken with the old rule still counted, so its own 35 raises the next one to
  // 45.
  EXPECT_EQ(again->ord, 45);
  EXPECT_EQ(f.first("a").rules.size(), 3u);
  EXPECT_EQ(f.first("a").rules.back().ord, 45);
}

// An explicit id wins over the one the new content would give, so the rule keeps its identity
// although its payload changes. The input says nothing about enabled, hence the off state of the
// replaced rule survives.
TEST(SaveRule, KeepsAGivenIdAndTheEnabledFlagOfTheRuleItReplaces) {
  RuleTasksFixture f({set("a", {rule("x.example", 10, false), rule("y.example", 20)})});
  const auto first_id = f.first("a").rules[0].id;

  auto in = input("z.example");
  in.id = first_id;
  auto replaced = save_rule(f.ctx, in);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(f.first("a").rules[0].id, first_id) << "replaced where it stands";
  EXPECT_EQ(f.first("a").rules[0].payload, "z.example");
  EXPECT_FALSE(f.first("a").rules[0].enabled);
  EXPECT_EQ(replaced->ord, 30) << "above every key of the set, its own included";

  // An id that no rule in the set has leads to an append under that id, with the rule switched on
  // by default.
  in.id = "mine";
  auto appended = save_rule(f.ctx, in);
  ASSERT_TRUE(appended);
  EXPECT_EQ(f.first("a").rules.back().id, "mine");
  EXPECT_TRUE(f.first("a").rules.back().enabled);
}

// The next key is the largest one plus ten, held at the 32-bit maximum. For top - 3 the plain sum
// would overflow, which is undefined for signed integers, so the limit has to be applied before
// the value is narrowed.
TEST(SaveRule, TheNextOrderKeyStopsAtTheLargest32BitValue) {
  constexpr auto top = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(next_rule_ord({}), 10);
  EXPECT_EQ(next_rule_ord({rule("a", top)}), top);
  EXPECT_EQ(next_rule_ord({rule("a", top - 3)}), top);
  // With negative keys alone the result is -25 + 10 = -15. Starting the search for the maximum at
  // zero would give 10 instead.
  EXPECT_EQ(next_rule_ord({rule("a", -40), rule("b", -25)}), -15);
}

// A disabled rule added to an empty set leaves it without effective rules both before and after,
// so there is nothing to re-apply. The same rule switched on gives the set its first effective
// rule and brings in a worker.
TEST(SaveRule, QueuesOnlyWhenTheSetHasOrGainsEffectiveRules) {
  RuleTasksFixture off({set("a")});
  auto in = input("x.example");
  in.enabled = false;
  ASSERT_TRUE(save_rule(off.ctx, in));
  EXPECT_FALSE(off.queued());

  RuleTasksFixture on({set("a")});
  ASSERT_TRUE(save_rule(on.ctx, input("x.example")));
  EXPECT_TRUE(on.queued());
}

// Both sets end up with a rule of the same id because the content is equal. Looking the set up
// again by rule id would land on a, so the export has to follow the set that was edited.
TEST(SaveRule, ExportsTheSetItEditedWhenAnotherHoldsTheSameId) {
  RuleTasksFixture f({set("a", {rule("same.example")}), set("b")});
  ASSERT_TRUE(save_rule(f.ctx, input("same.example", "b")));
  EXPECT_TRUE(f.exported("b"));
  EXPECT_FALSE(f.exported("a"));
}

// A named set is looked up before the rule: a valid rule id with set zz reports zz, while an
// unknown rule in set a reports the rule.
TEST(RuleEdits, NameTheMissingSetOrRule) {
  RuleTasksFixture f({set("a", {rule("x.example")}), set("b", {rule("x.example")})});
  const auto id = f.first("a").rules[0].id;
  EXPECT_EQ(remove_rule(f.ctx, "nope", std::nullopt).error().message(), "item not found: nope");
  EXPECT_EQ(remove_rule(f.ctx, id, "zz").error().message(), "item not found: zz");
  EXPECT_EQ(set_rule_enabled(f.ctx, "nope", true, "a").error().message(), "item not found: nope");

  ASSERT_TRUE(remove_rule(f.ctx, id, std::nullopt));
  EXPECT_TRUE(f.first("a").rules.empty());
  EXPECT_EQ(f.first("b").rules.size(), 1u) << "only the first set that holds it";

  // Set a is empty by now, so the search without a set id reaches b, which the export file
  // confirms.
  auto same = set_rule_enabled(f.ctx, id, true, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_TRUE(f.exported("b"));
  EXPECT_TRUE(f.queued()) << "unchanged value, still re-applied";
}

TEST(CreateRuleSet, ChecksNameUrlAndInterval) {
  struct Case {
    std::string_view name;
    CreateRuleSetInput in;
    std::string message;
  };
  const std::string long_name(65 * 3, 'x');
  std::string chinese;
  for (int i = 0; i < 65; ++i) chinese += "规";
  // Names are trimmed and compared without case, so " SET A " collides with "set a", and the
  // message quotes the trimmed input. The URL scheme has to be in lower case, and node ids are not
  // trimmed. The keyword conflict is refused even though the target is left at its default.
  const Case cases[] = {
      {"blank", {.name = "  "}, "config error: 规则集名称不能为空"},
      {"65 characters", {.name = chinese}, "config error: 规则集名称过长（最多 64 字）"},
      {"same name other case", {.name = " SET A "}, "config error: 已存在同名规则集「SET A」"},
      {"scheme in capitals", {.name = "n", .remote_url = "HTTPS://x"},
       "config error: 远程规则集 URL 必须以 http:// 或 https:// 开头"},
      {"empty interval", {.name = "n", .remote_url = "https://x", .update_interval = ""},
       "config error: 自动更新周期必须是 disabled/1h/12h/24h"},
      {"node without id", {.name = "n", .targets = {.target = RuleTarget::Node}}, "config error: 请选择节点"},
      {"node id with a space", {.name = "n", .targets = {.target = RuleTarget::Node, .node_ids = {" n1"}}},
       "config error: 指定的节点不存在"},
      {"keywords for proxy", {.name = "n", .targets = {.smart_include = {"hk"}, .smart_exclude = {"HK"}}},
       "config error: 关键词不能同时出现在白名单和黑名单中：hk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTasksFixture f({set("a")});
    auto created = create_rule_set(f.ctx, c.in);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_EQ(f.sets().size(), 1u);
  }
  // These 64 characters take 192 bytes in UTF-8. Accepting them shows that the name limit counts
  // characters and not bytes.
  std::string ok64;
  for (int i = 0; i < 64; ++i) ok64 += "规";
  RuleTasksFixture f;
  EXPECT_TRUE(create_rule_set(f.ctx, {.name = ok64}));
}

TEST(CreateRuleSet, StoresAnEnabledSetFirstWithItsDnsStrategyAndExport) {
  RuleTasksFixture f({set("a")});
  // A blank URL counts as none, which makes the set local. Its interval is then not checked, so
  // "nonsense" passes.
  auto plain = create_rule_set(f.ctx, {.name = " Mine ", .remote_url = " ", .update_interval = "nonsense"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->name, "Mine");
  EXPECT_FALSE(plain->remote);
  EXPECT_TRUE(plain->enabled);
  EXPECT_EQ(plain->strategy, RuleSetStrategy::Proxy);
  // When no DNS strategy is given it follows from the target: Remote for the default proxy target
  // here, Local for the direct set further down.
  EXPECT_EQ(plain->dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_EQ(f.sets().front().id, plain->id);
  // The export exists from the start, even with no rules, and carries the trimmed name.
  EXPECT_EQ(testing::read_file(rule_set_file_path(f.dir.path(), plain->id)), render_rule_set_text("Mine", {}));
  EXPECT_FALSE(f.queued());

  // The interval is trimmed and lowered, so " 12H " is stored as 12h.
  auto remote = create_rule_set(f.ctx, {.name = "R", .remote_url = "https://x/y.srs", .update_interval = " 12H ",
                                        .targets = {.target = RuleTarget::Block},
                                        .dns_strategy = RuleSetDnsStrategy::Domestic});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->remote->update_interval, "12h");
  EXPECT_EQ(remote->dns_strategy, RuleSetDnsStrategy::Domestic);
  EXPECT_EQ(f.sets().front(), *remote) << "the stored set has the strategy it was created with";

  // Leaving the interval out means disabled, unlike the empty string, which is refused.
  auto direct = create_rule_set(f.ctx, {.name = "D", .remote_url = "https://x", .targets = {.target = RuleTarget::Direct}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->remote->update_interval, "disabled");
  EXPECT_EQ(direct->dns_strategy, RuleSetDnsStrategy::Local);
}

TEST(UpdateRuleSet, KeepsTheUrlOfASystemSetAndRefusesBeforeChanging) {
  auto geoip = remote_set("system-geoip-cn");
  RuleTasksFixture f({geoip, set("a", {rule("x.example")}, false)});

  // The name in this request is acceptable and the URL is not. That the old name is still there
  // shows the checks run before the first field is written.
  auto other_url = update_rule_set(f.ctx, {.id = "system-geoip-cn", .name = "new", .remote_url = "https://other"});
  ASSERT_FALSE(other_url);
  EXPECT_EQ(other_url.error().message(), "config error: 内置规则集的 URL 不能修改");
  EXPECT_EQ(f.first("system-geoip-cn").name, "set system-geoip-cn");

  // Sending the stored URL back unchanged is allowed, so a caller may repeat it while changing
  // other fields.
  auto same = update_rule_set(f.ctx, {.id = "system-geoip-cn", .name = "new", .remote_url = geoip.remote->url,
                                      .update_interval = "1h"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->remote->update_interval, "1h");
  EXPECT_FALSE(f.queued()) << "names, URLs and intervals never re-apply";

  // A local set has no URL to change, so the wrong scheme is ignored. "SET A" equals the set's own
  // name when case is ignored, so the duplicate check has to leave out the set being edited. The
  // new DNS strategy is what calls for the re-application.
  auto local = update_rule_set(f.ctx, {.id = "a", .name = "SET A", .remote_url = "ftp://ignored",
                                       .dns_strategy = RuleSetDnsStrategy::Local});
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(f.queued()) << "a disabled set with effective rules still re-applies";
}

TEST(DeleteRuleSet, HandsItsCachedFileToTheQueueInsteadOfDeletingIt) {
  // The fixture is made first because the cached file lies in its directory, and the store can be
  // filled only once that path is known.
  RuleTasksFixture f;
  const auto cached = f.dir.write("remote-rule-sets/system-geoip-cn.srs", "srs");
  *testing::in_memory_edit(f.data) = StoreData{.rule_sets = {remote_set("system-geoip-cn", cached.string()), set("a")}};
  // Written beforehand so that its removal can be seen: the export goes at once, while the cached
  // file is still there when the call returns.
  ASSERT_TRUE(write_rule_set_file(f.dir.path(), set("system-geoip-cn")));

  EXPECT_EQ(delete_rule_set(f.ctx, "nope").error().message(), "item not found: nope");
  ASSERT_TRUE(delete_rule_set(f.ctx, "system-geoip-cn"));
  EXPECT_EQ(ids_of(f.sets()), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(f.exported("system-geoip-cn"));
  EXPECT_TRUE(std::filesystem::exists(cached)) << "the running core may still read it";
  ASSERT_TRUE(f.queued());
}

TEST(DeleteRuleSet, QueuesWhenTheCoreCanNotice) {
  struct Case {
    std::string_view name;
    std::vector<RuleSet> sets;
    bool queued;
  };
  // Deleting an enabled set counts even without effective rules when no other set is enabled. The
  // third set is neither enabled nor filled, and another one stays enabled, so its loss makes no
  // difference.
  const Case cases[] = {
      {"disabled with effective rules", {set("x", {rule("a.example")}, false), set("a")}, true},
      {"the only enabled set, without effective rules", {set("x"), set("a", {}, false)}, true},
      {"disabled and empty while another is enabled", {set("x", {}, false), set("a")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTasksFixture f(c.sets);
    ASSERT_TRUE(delete_rule_set(f.ctx, "x"));
    EXPECT_EQ(f.queued(), c.queued);
  }
  // Every set with the id goes, not just the first: x, a, x leaves a.
  RuleTasksFixture twins({set("x"), set("a"), set("x")});
  ASSERT_TRUE(delete_rule_set(twins.ctx, "x"));
  EXPECT_EQ(ids_of(twins.sets()), (std::vector<std::string>{"a"}));
}

TEST(ResetRuleSet, OnlySystemSetsAndTheirPlaceAndFlagStay) {
  RuleTasksFixture f({set("a"), remote_set("system-geoip-cn"), set("b")});
  testing::in_memory_edit(f.data)->rule_sets[1].enabled = false;
  // The store has no general-rules set, yet the answer is the refusal and not "item not found", so
  // the kind of id is checked before the lookup.
  EXPECT_EQ(reset_rule_set(f.ctx, "general-rules").error().message(), "config error: 只能重置内置规则集");
  EXPECT_EQ(reset_rule_set(f.ctx, "a").error().message(), "config error: 只能重置内置规则集");

  auto reset = reset_rule_set(f.ctx, "system-geoip-cn");
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->enabled);
  EXPECT_EQ(ids_of(f.sets()), (std::vector<std::string>{"a", "system-geoip-cn", "b"}));

  // Unlike the single reset, this one moves the system sets to the front, adds those that were
  // missing and turns the stored one back on. That one is not duplicated, the user's sets keep
  // their order behind, and the first system set is the answer.
  auto all = reset_builtin_rule_set(f.ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->id, "system-geolocation-not-cn");
  EXPECT_EQ(ids_of(f.sets()), (std::vector<std::string>{"system-geolocation-not-cn", "system-geoip-cn",
                                                        "system-geosite-cn", "a", "b"}));
  EXPECT_TRUE(f.first("system-geoip-cn").enabled);
}

TEST(ReorderRuleSets, PutsTheNamedSetsFirst) {
  struct Case {
    std::vector<std::string> ids, order;
  };
  // Ids are taken in the order given. The unknown x is skipped, a repeated a counts once, and sets
  // that are not named follow in their old order, so {x, c} gives c, a, b.
  const Case cases[] = {{{"b", "a"}, {"b", "a", "c"}}, {{"x", "c"}, {"c", "a", "b"}}, {{"a", "a", "b"}, {"a", "b", "c"}}};
  for (const auto& c : cases) {
    RuleTasksFixture f({set("a"), set("b"), set("c")});
    auto rows = reorder_rule_sets(f.ctx, c.ids);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids_of(*rows), c.order);
    EXPECT_EQ(ids_of(f.sets()), c.order);
  }
}

TEST(ReorderRuleSets, QueuesOnlyWhenTheEffectiveOrderChanges) {
  // The order becomes b, a, c, but a and b are disabled, so the list that takes effect is still
  // just c. In the second fixture both sets are in effect and swapping them changes which rule
  // comes first.
  RuleTasksFixture idle({set("a", {}, false), set("b", {}, false), set("c", {rule("x.example")})});
  ASSERT_TRUE(reorder_rule_sets(idle.ctx, {"b", "a"}));
  EXPECT_FALSE(idle.queued());

  RuleTasksFixture live({set("a", {rule("x.example")}), set("b", {rule("y.example")})});
  ASSERT_TRUE(reorder_rule_sets(live.ctx, {"b", "a"}));
  EXPECT_TRUE(live.queued());
}

TEST(SetRuleSetEnabled, AnswersAtOnceWhenTheCoreCannotBeAffected) {
  RuleTasksFixture f({set("empty"), set("other", {rule("x.example")})});
  // A set without effective rules may be enabled in the store, as here, but a request to enable it
  // is refused, and the refusal sends no event.
  EXPECT_EQ(set_rule_set_enabled(f.ctx, "empty", true).error().message(),
            "config error: 规则集暂无可生效的规则，无法启用");
  EXPECT_EQ(set_active_rule_set(f.ctx, "empty").error().message(), "config error: 规则集暂无可生效的规则，无法启用");
  EXPECT_TRUE(f.events.empty());

  // Switching off a set that has no effective rules cannot change the core, so the ready status
  // goes out at once and no worker is needed. Set other does have a rule, so its change goes
  // through the queue.
  ASSERT_TRUE(set_rule_set_enabled(f.ctx, "empty", false));
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          "rule-set-apply-status " + rule_set_apply_status_json("empty", false, "ready", std::nullopt)}));
  EXPECT_FALSE(f.queued());

  ASSERT_TRUE(set_rule_set_enabled(f.ctx, "other", false));
  EXPECT_TRUE(f.queued());
}

TEST(SetRuleSetStrategy, RewritesTheRulesAndReferences) {
  // One rule points at a node and one at a chain, and the set holds both references too, so each
  // strategy change shows what it keeps and what it clears.
  auto mixed = set("a");
  mixed.node_id = "n1";
  mixed.chain_id = "c1";
  Rule node_rule = rule("n.example");
  node_rule.target = RuleTarget::Node;
  node_rule.node_id = "n1";
  Rule chain_rule = rule("c.example");
  chain_rule.target = RuleTarget::Chain;
  chain_rule.chain_id = "c1";
  mixed.rules = {node_rule, chain_rule};
  RuleTasksFixture f({mixed, remote_set("r")});

  auto chain = set_rule_set_strategy(f.ctx, "a", RuleSetStrategy::Chain);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->rules[1].chain_id, "c1");
  // The node rule does not fit a chain strategy and falls back to Proxy, while the chain rule
  // keeps its chain.
  EXPECT_EQ(chain->rules[0].target, RuleTarget::Proxy);
  EXPECT_EQ(chain->chain_id, "c1");

  // This starts from the result of the step before. Each rule takes Direct and loses its
  // reference, and so does the set, so no stale node or chain id is left behind.
  auto direct = set_rule_set_strategy(f.ctx, "a", RuleSetStrategy::Direct);
  ASSERT_TRUE(direct);
  for (const auto& r : direct->rules) {
    EXPECT_EQ(r.target, RuleTarget::Direct);
    EXPECT_FALSE(r.node_id || r.chain_id);
  }
  EXPECT_FALSE(direct->node_id || direct->chain_id);
  EXPECT_EQ(direct->dns_strategy, RuleSetDnsStrategy::Local);
  EXPECT_EQ(set_rule_set_strategy(f.ctx, "a", RuleSetStrategy::Block)->dns_strategy, RuleSetDnsStrategy::Local);

  EXPECT_EQ(set_rule_set_strategy(f.ctx, "r", RuleSetStrategy::Smart).error().message(),
            "config error: 远程规则集没有单条规则，无法转为混合策略");
  // The call carries a strategy but neither a node nor keywords, so there is nothing to fill a
  // node strategy with.
  EXPECT_EQ(set_rule_set_strategy(f.ctx, "a", RuleSetStrategy::Node).error().message(),
            "config error: 指定 / 过滤策略需要节点或关键词参数，请在「批量设置路由」中修改");
  EXPECT_EQ(set_rule_set_dns_strategy(f.ctx, "zz", RuleSetDnsStrategy::Local).error().message(), "item not found: zz");
  EXPECT_FALSE(f.exported("a")) << "strategies never rewrite an export file";
}

TEST(ListRules, SortsByKeyAndFallsBackToTheFirstEnabledSet) {
  // Set a is disabled and passed over, so b answers. The keys -1, 0, 3, 3 give y, w, x, z: the
  // sort is stable, and x stays ahead of z because it was stored first.
  RuleTasksFixture f({set("a", {rule("a.example")}, false), set("b", {rule("x", 3), rule("y", -1), rule("z", 3), rule("w", 0)})});
  auto rules = list_rules(f.ctx, std::nullopt);
  ASSERT_TRUE(rules);
  std::vector<std::string> payloads;
  for (const auto& r : *rules) payloads.push_back(r.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"y", "w", "x", "z"}));

  RuleTasksFixture none({set("a", {}, false)});
  // With no enabled set and no id in the call, the error carries a fixed name. The next check
  // shows that ids are compared with case: the store has a, and A is not found.
  EXPECT_EQ(list_rules(none.ctx, std::nullopt).error().message(), "item not found: builtin-ruleset");
  EXPECT_EQ(get_rule_set(none.ctx, "A").error().message(), "item not found: A");
}

}  // namespace
}  // namespace brevanto::rules
