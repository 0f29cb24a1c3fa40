/*
 * Checks how a SettingsPatch is merged into AppSettings and which follow-up effects the merge
 * reports. The tests of the merge go through apply, which prepares the stored settings, fills a
 * patch, runs apply_settings_patch_to and hands back settings, effects and result together. Tables
 * pair a Setter for the patch with a Tweak for the stored state where the outcome depends on both.
 * Settings start from a fresh AppSettings, so many expected values are simply its defaults, and
 * changing a default means going through the tables again. needs_rule_apply then reduces the
 * effects to one answer: whether the core's configuration has to be applied anew.
 */
#include "domain/settings_patch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {
namespace {

using Setter = std::function<void(SettingsPatch&)>;
using Tweak = std::function<void(AppSettings&)>;

// Keeps the three outcomes of one merge side by side, so a test can look at settings and effects
// whether or not the result holds an error.
struct Applied {
  AppSettings settings;
  SettingsPatchEffects effects;
  std::expected<void, AppError> result;
};

Applied apply(const Setter& set, const Tweak& tweak = {}) {
  Applied a;
  // The tweak runs before the merge because it stands for what was already stored. By default it
  // is an empty std::function, and calling one throws std::bad_function_call, hence the test.
  if (tweak) tweak(a.settings);
  SettingsPatch patch;
  set(patch);
  // Settings are changed in place and effects are collected through the last argument; the
  // returned value tells only success or error.
  a.result = apply_settings_patch_to(a.settings, patch, a.effects);
  return a;
}

// Builds a list from pairs of kind and port. Each id comes from the length of the list so far, so
// two pairs give in0 and in1, and ids within one list differ.
std::vector<ExtraInbound> inbounds(std::initializer_list<std::pair<std::string, std::uint16_t>> kinds_and_ports) {
  std::vector<ExtraInbound> out;
  for (const auto& [kind, port] : kinds_and_ports) {
    out.push_back({.id = "in" + std::to_string(out.size()), .kind = kind, .port = port});
  }
  return out;
}

TEST(ApplySettingsPatch, AnEmptyPatchChangesAndNotesNothing) {
  auto a = apply([](SettingsPatch&) {});
  ASSERT_TRUE(a.result.has_value());
  EXPECT_EQ(a.settings, AppSettings{});
  // autostart and auto_select_change are optionals, so this asks whether they hold anything: even
  // a stored false in autostart would count as noted and fail here.
  EXPECT_FALSE(a.effects.autostart || a.effects.appearance_changed || a.effects.auto_select_change);
  EXPECT_TRUE(a.effects.log_messages.empty());
  EXPECT_FALSE(needs_rule_apply(a.effects));
}

// Compares whole settings objects instead of single fields, so a value that lands in the wrong
// member fails as well as one that gets lost.
TEST(ApplySettingsPatch, AssignsEveryGivenFlagAndPort) {
  auto a = apply([](SettingsPatch& p) {
    p.mixed_port = 0;  // stored as given: only extra inbounds and the sidecar are checked
    p.allow_lan = true;
    p.api_port = 0;  // equal to the mixed port, which is allowed
    p.tun_ipv6_enabled = true;
    p.block_quic = true;
    p.close_to_tray = false;
    p.silent_start = true;
    p.auto_start_proxy = true;
    p.close_connections_on_switch = true;
    p.glass_frost = false;
    p.unload_ui_on_tray = false;
    p.sidecar_port = 7;
  });
  // The streamed part is evaluated on failure alone, so error() is not called while the result
  // holds a value.
  ASSERT_TRUE(a.result.has_value()) << a.result.error().message();
  // Starts from the defaults, which means that whatever the patch does not name must still have
  // its default after the merge.
  AppSettings expected;
  expected.mixed_port = 0;
  expected.allow_lan = true;
  expected.api_port = 0;
  expected.tun_ipv6_enabled = true;
  expected.block_quic = true;
  expected.close_to_tray = false;
  expected.silent_start = true;
  expected.auto_start_proxy = true;
  expected.close_connections_on_switch = true;
  expected.glass_frost = false;
  expected.unload_ui_on_tray = false;
  expected.sidecar_port = 7;
  EXPECT_EQ(a.settings, expected);
}

// Each case starts from default settings, so a text that is not accepted shows up as the default
// of its field: fr leaves the locale at zh. Such a text is skipped without an error. The probe URL
// goes by another rule: a blank one ends up as default_probe_url(), while the other case is stored
// with its trailing blank.
TEST(ApplySettingsPatch, NormalisesTextsAndIgnoresOnesOutsideTheAcceptedValues) {
  struct Case {
    std::string_view name;
    Setter set;
    // Returns an owned string so that text fields and the tray icon, an enumeration, fit in one
    // table.
    std::function<std::string(const AppSettings&)> field;
    std::string expected;
  };
  auto tun_stack = [](const AppSettings& s) { return s.tun_stack; };
  auto locale = [](const AppSettings& s) { return s.locale; };
  auto theme = [](const AppSettings& s) { return s.theme; };
  auto accent = [](const AppSettings& s) { return s.accent; };
  auto glow = [](const AppSettings& s) { return s.glow_color; };
  auto hero = [](const AppSettings& s) { return s.hero_style; };
  // Compares the icon by its written name, so the alias FaceNew is expected back as
  // saturn_classic.
  auto tray = [](const AppSettings& s) { return std::string(tray_icon_style_name(s.tray_icon)); };
  auto route = [](const AppSettings& s) { return s.route_final; };
  auto probe = [](const AppSettings& s) { return s.probe_url; };
  // A hex colour needs a # and six hex digits and is stored in lower case: #A1B2C3 becomes
  // #a1b2c3. #12345 is one digit short, and #12345g has the right length but a letter outside the
  // hex range, so both leave the accent at green.
  const Case cases[] = {
      {"tun stack in capitals with blanks", [](auto& p) { p.tun_stack = " GVisor\t"; }, tun_stack, "gvisor"},
      {"unknown tun stack", [](auto& p) { p.tun_stack = "lwip"; }, tun_stack, "mixed"},
      {"locale in capitals", [](auto& p) { p.locale = "EN"; }, locale, "en"},
      {"third language", [](auto& p) { p.locale = "fr"; }, locale, "zh"},
      {"dark theme with a full-width blank", [](auto& p) { p.theme = "\u3000Aerospace"; }, theme, "aerospace"},
      {"unknown theme", [](auto& p) { p.theme = "dark"; }, theme, "day"},
      {"hex accent in capitals", [](auto& p) { p.accent = "#A1B2C3"; }, accent, "#a1b2c3"},
      {"named accent", [](auto& p) { p.accent = " Blue "; }, accent, "blue"},
      {"hex accent with five digits", [](auto& p) { p.accent = "#12345"; }, accent, "green"},
      {"hex accent with a non-hex digit", [](auto& p) { p.accent = "#12345g"; }, accent, "green"},
      {"accent may not follow itself", [](auto& p) { p.accent = "accent"; }, accent, "green"},
      {"unknown named accent", [](auto& p) { p.accent = "red"; }, accent, "green"},
      {"glow as a colour", [](auto& p) { p.glow_color = "PINK"; }, glow, "pink"},
      {"glow as a hex colour", [](auto& p) { p.glow_color = "#FFFFFF"; }, glow, "#ffffff"},
      {"unknown glow", [](auto& p) { p.glow_color = "#fff"; }, glow, "accent"},
      {"hero style", [](auto& p) { p.hero_style = "Particle"; }, hero, "particle"},
      {"unknown hero style", [](auto& p) { p.hero_style = "fancy"; }, hero, "smiley"},
      {"tray icon alias", [](auto& p) { p.tray_icon = "FaceNew"; }, tray, "saturn_classic"},
      {"tray icon with a blank for the underscore", [](auto& p) { p.tray_icon = "saturn classic"; }, tray, "badge"},
      {"final route with a blank", [](auto& p) { p.route_final = " DIRECT"; }, route, "direct"},
      {"unknown final route", [](auto& p) { p.route_final = "reject"; }, route, "proxy"},
      {"blank probe URL", [](auto& p) { p.probe_url = " \t "; }, probe, default_probe_url()},
      {"probe URL kept as given", [](auto& p) { p.probe_url = "https://x.test/204 "; }, probe, "https://x.test/204 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = apply(c.set);
    ASSERT_TRUE(a.result.has_value());
    EXPECT_EQ(c.field(a.settings), c.expected);
  }
}

// The stored glow has to be pink first, because accent is already the default: without the tweak
// there would be no change for appearance_changed to note.
TEST(ApplySettingsPatch, GlowFollowsTheAccentAgain) {
  auto a = apply([](auto& p) { p.glow_color = " Accent"; }, [](auto& s) { s.glow_color = "pink"; });
  EXPECT_EQ(a.settings.glow_color, "accent");
  EXPECT_TRUE(a.effects.appearance_changed);
}

// When a patch breaks several rules, the first check in a fixed order decides the message: extra
// inbounds, then multi-core, then the sidecar port. The last two cases pin this down by breaking
// three and two rules at once.
TEST(ApplySettingsPatch, RefusesWithConfigErrorsInTheOrderOfTheKeys) {
  struct Case {
    std::string_view name;
    Setter set;
    Tweak tweak;
    std::string message;
  };
  // Ports run from 3000 to 3010, all different and clear of the default listeners, so the length
  // of the list is what gets refused. The shared id is no obstacle, since the accepted list of ten
  // repeats it too.
  std::vector<ExtraInbound> eleven(11);
  for (std::size_t i = 0; i < eleven.size(); ++i) eleven[i] = {.id = "i", .port = std::uint16_t(3000 + i)};
  // Inbound kinds are matched exactly, without the trimming and case folding other texts get, and
  // the message quotes the kind as given. An inbound port must differ from the mixed port, the api
  // port and the ports of the other entries.
  const Case cases[] = {
      {"eleven extra inbounds", [&](auto& p) { p.extra_inbounds = eleven; }, {}, "额外入站监听最多 10 个"},
      {"kind in capitals",
       [](auto& p) {
         p.extra_inbounds = inbounds({{"HTTP", 3000}});
       },
       {},
       "入站类型无效：HTTP（仅支持 mixed / http）"},
      {"kind with a leading blank",
       [](auto& p) {
         // The first entry is valid, so the refusal shows that checking goes on past it.
         p.extra_inbounds = inbounds({{"mixed", 3000}, {" http", 3001}});
       },
       {},
       "入站类型无效： http（仅支持 mixed / http）"},
      {"port 0",
       [](auto& p) {
         p.extra_inbounds = inbounds({{"http", 0}});
       },
       {},
       "入站端口无效"},
      {"port of the mixed port given alongside",
       [](auto& p) {
         // The clash is with the mixed port as the patch leaves it, not with the stored 2080.
         p.mixed_port = 7000;
         p.extra_inbounds = inbounds({{"http", 7000}});
       },
       {},
       "端口 7000 与其他监听端口冲突"},
      {"port of the stored api port",
       [](auto& p) {
         // The patch gives no api port, so the stored one counts, which is 19090 by default.
         p.extra_inbounds = inbounds({{"mixed", 19090}});
       },
       {},
       "端口 19090 与其他监听端口冲突"},
      {"two entries on one port",
       [](auto& p) {
         // Differing kinds do not let two entries share a port.
         p.extra_inbounds = inbounds({{"http", 3000}, {"mixed", 3000}});
       },
       {},
       "端口 3000 与其他监听端口冲突"},
      {"multi-core under xray", [](auto& p) { p.multi_core_enabled = true; }, [](auto& s) { s.core_type = "xray"; },
       "多核模式仅支持 sing-box 主内核"},
      {"multi-core under a core type in capitals", [](auto& p) { p.multi_core_enabled = true; },
       [](auto& s) { s.core_type = "SingBox"; }, "多核模式仅支持 sing-box 主内核"},
      {"sidecar port 0", [](auto& p) { p.sidecar_port = 0; }, {}, "副进程端口无效"},
      {"inbounds before multi-core and sidecar",
       [](auto& p) {
         // The fields are set in the reverse of the order in which they are checked, which shows
         // that the order of assignments in a setter has no say in the message.
         p.sidecar_port = 0;
         p.multi_core_enabled = true;
         p.extra_inbounds = inbounds({{"socks", 3000}});
       },
       [](auto& s) { s.core_type = "mihomo"; }, "入站类型无效：socks（仅支持 mixed / http）"},
      {"multi-core before sidecar",
       [](auto& p) {
         p.sidecar_port = 0;
         p.multi_core_enabled = true;
       },
       [](auto& s) { s.core_type = "mihomo"; }, "多核模式仅支持 sing-box 主内核"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = apply(c.set, c.tweak);
    // Stops the test on an unexpected success, because error() must not be called on an expected
    // that holds a value.
    ASSERT_FALSE(a.result.has_value());
    EXPECT_EQ(a.result.error().kind, AppErrorKind::Config);
    // message() puts the prefix for this kind in front, so the table holds the bare text.
    EXPECT_EQ(a.result.error().message(), "config error: " + c.message);
  }
}

// These cases lie just beside the refusals above. The sidecar port takes no part in the clash
// check in either direction: it may equal the mixed port 2080, and an inbound may sit on its
// default 20890.
TEST(ApplySettingsPatch, AcceptsWhatTheChecksLeaveOpen) {
  struct Case {
    std::string_view name;
    Setter set;
    Tweak tweak;
  };
  std::vector<ExtraInbound> ten(10);
  // Even indexes get mixed and odd ones http, on ports 3000 to 3009, so the longest accepted list
  // covers both kinds.
  for (std::size_t i = 0; i < ten.size(); ++i)
    ten[i] = {.id = "i", .kind = i % 2 ? "http" : "mixed", .port = std::uint16_t(3000 + i)};
  const Case cases[] = {
      {"ten extra inbounds of both kinds", [&](auto& p) { p.extra_inbounds = ten; }, {}},
      {"sidecar port on the mixed port", [](auto& p) { p.sidecar_port = 2080; }, {}},
      {"inbound on the sidecar port",
       [](auto& p) {
         p.extra_inbounds = inbounds({{"http", 20890}});
       },
       {}},
      {"inbound on the old mixed port the patch moves",
       [](auto& p) {
         // Moving the mixed port to 7000 frees 2080 within the same patch, so the inbound may take
         // it at once.
         p.mixed_port = 7000;
         p.extra_inbounds = inbounds({{"http", 2080}});
       },
       {}},
      {"multi-core off under xray", [](auto& p) { p.multi_core_enabled = false; },
       [](auto& s) { s.core_type = "xray"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = apply(c.set, c.tweak);
    EXPECT_TRUE(a.result.has_value()) << a.result.error().message();
  }
  auto a = apply([&](auto& p) { p.extra_inbounds = ten; });
  EXPECT_EQ(a.settings.extra_inbounds, ten);  // same order, nothing altered
}

// Switching tun on replaces whichever mode was set. Switching it off clears the mode only if that
// was Tun, so a stored System capture survives.
TEST(ApplySettingsPatch, TunFlagMovesTheCaptureMode) {
  struct Case {
    CaptureMode before;
    bool tun;
    CaptureMode after;
  };
  const Case cases[] = {
      {CaptureMode::Off, true, CaptureMode::Tun},  {CaptureMode::System, true, CaptureMode::Tun},
      {CaptureMode::Tun, false, CaptureMode::Off}, {CaptureMode::System, false, CaptureMode::System},
      {CaptureMode::Off, false, CaptureMode::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(capture_mode_name(c.before)) + (c.tun ? " + tun" : " - tun"));
    auto a = apply([&](auto& p) { p.tun_enabled = c.tun; }, [&](auto& s) { s.capture_mode = c.before; });
    EXPECT_EQ(a.settings.capture_mode, c.after);
    // The flag is stored as given even where the mode stays, as with System and tun off.
    EXPECT_EQ(a.settings.tun_enabled, c.tun);
  }
}

// A given auto_select wins over the older smart_switch, even if its text is unknown: "2" together
// with smart_switch true changes nothing. A re-apply is wanted when Kernel is the old or the new
// mode, so off to smart needs none.
TEST(ApplySettingsPatch, AutoSelectMovesTheLegacyFlagLogsAndQueuesOnlyAroundKernel) {
  using M = AutoSelectMode;
  using Change = std::optional<std::pair<M, M>>;
  struct Case {
    std::string_view name;
    M before;
    // Empty means that the patch does not give the key, which is what lets smart_switch take
    // effect.
    std::optional<std::string> auto_select;
    std::optional<bool> smart_switch;
    M after;
    bool smart_flag;
    // The old and new mode the effects should report, empty if the mode did not move.
    Change change;
    std::vector<std::string> log;
    bool rule_apply;
  };
  // The legacy path logs even when the mode stays, as in the last case, whereas auto_select logs
  // nothing then. Its message names just the new mode.
  const Case cases[] = {
      {"off to kernel",
       M::Off,
       "kernel",
       {},
       M::Kernel,
       false,
       std::pair{M::Off, M::Kernel},
       {"auto_select off → kernel"},
       true},
      {"off to smart by alias",
       M::Off,
       " Smart ",
       {},
       M::Smart,
       true,
       std::pair{M::Off, M::Smart},
       {"auto_select off → smart"},
       false},
      {"kernel to off",
       M::Kernel,
       "MANUAL",
       {},
       M::Off,
       false,
       std::pair{M::Kernel, M::Off},
       {"auto_select kernel → off"},
       true},
      {"same mode", M::Smart, "app", {}, M::Smart, false, {}, {}, false},
      {"unknown text hides the legacy flag", M::Off, "2", true, M::Off, false, {}, {}, false},
      {"legacy flag on",
       M::Kernel,
       {},
       true,
       M::Smart,
       true,
       std::pair{M::Kernel, M::Smart},
       {"smart_switch legacy → auto_select smart"},
       true},
      {"legacy flag off while off",
       M::Off,
       {},
       false,
       M::Off,
       false,
       {},
       {"smart_switch legacy → auto_select off"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = apply(
        [&](auto& p) {
          p.auto_select = c.auto_select;
          p.smart_switch = c.smart_switch;
        },
        [&](auto& s) {
          s.auto_select = c.before;
          // Starting from false makes both outcomes visible: moving to Smart must set the flag to
          // true, while the same-mode case must leave it false although the mode is Smart.
          s.smart_switch = false;
        });
    EXPECT_EQ(a.settings.auto_select, c.after);
    EXPECT_EQ(a.settings.smart_switch, c.smart_flag);
    EXPECT_EQ(a.effects.auto_select_change, c.change);
    EXPECT_EQ(a.effects.log_messages, c.log);
    EXPECT_EQ(needs_rule_apply(a.effects), c.rule_apply);
  }
}

TEST(ApplySettingsPatch, NotesOnlyRealChanges) {
  // What a case looks at, and whether that change re-applies the core's configuration.
  struct Note {
    // A plain function pointer is enough because the lambdas below capture nothing.
    bool (*noted)(const SettingsPatchEffects&);
    bool queues;
  };
  const Note bypass{[](const SettingsPatchEffects& e) { return e.bypass_lan_changed; }, true};
  const Note route{[](const SettingsPatchEffects& e) { return e.route_final_changed; }, true};
  const Note process{[](const SettingsPatchEffects& e) { return e.find_process_changed; }, true};
  const Note core{[](const SettingsPatchEffects& e) { return e.core_options_changed; }, true};
  const Note looks{[](const SettingsPatchEffects& e) { return e.appearance_changed; }, false};
  // An empty optional does not equal true, so this demands a stored true and not mere presence.
  const Note autostart_on{[](const SettingsPatchEffects& e) { return e.autostart == true; }, false};
  // Looks at presence instead, so a stored false would also fail the case where the login start is
  // kept.
  const Note autostart_any{[](const SettingsPatchEffects& e) { return e.autostart.has_value(); }, false};
  struct Case {
    std::string_view name;
    Setter set;
    Tweak tweak;
    Note note;
    bool expected;
  };
  const std::vector<ProtocolCoreItem> vless_xray = {{"vless", "xray"}};
  // Values are compared after normalising, so PROXY against a stored proxy is no change. An
  // emptied list of protocol cores is a given value and counts as a change; its type is spelled
  // out because assigning bare braces would reset the optional and leave the key out of the patch.
  const Case cases[] = {
      {"LAN bypass kept", [](auto& p) { p.bypass_lan = true; }, {}, bypass, false},
      {"LAN bypass changed", [](auto& p) { p.bypass_lan = false; }, {}, bypass, true},
      {"final route in another case", [](auto& p) { p.route_final = "PROXY"; }, {}, route, false},
      {"final route changed", [](auto& p) { p.route_final = "block"; }, {}, route, true},
      {"process lookup kept", [](auto& p) { p.find_process = true; }, {}, process, false},
      {"process lookup changed", [](auto& p) { p.find_process = false; }, {}, process, true},
      {"accent kept", [](auto& p) { p.accent = " GREEN"; }, {}, looks, false},
      {"accent changed", [](auto& p) { p.accent = "cyan"; }, {}, looks, true},
      {"glow changed", [](auto& p) { p.glow_color = "orange"; }, {}, looks, true},
      {"theme alone is no colour change", [](auto& p) { p.theme = "aerospace"; }, {}, looks, false},
      {"login start kept", [](auto& p) { p.launch_at_login = false; }, {}, autostart_any, false},
      {"login start changed", [](auto& p) { p.launch_at_login = true; }, {}, autostart_on, true},
      {"multi-core kept", [](auto& p) { p.multi_core_enabled = false; }, {}, core, false},
      {"multi-core changed", [](auto& p) { p.multi_core_enabled = true; }, {}, core, true},
      {"sidecar port kept", [](auto& p) { p.sidecar_port = 20890; }, {}, core, false},
      {"sidecar port changed", [](auto& p) { p.sidecar_port = 30000; }, {}, core, true},
      {"sing-box fragment changed", [](auto& p) { p.tls_fragment_singbox = true; }, {}, core, true},
      {"xray fragment changed", [](auto& p) { p.tls_fragment_xray = true; }, {}, core, true},
      {"xray fragment kept", [](auto& p) { p.tls_fragment_xray = false; }, {}, core, false},
      {"protocol cores equal once normalised",
       [](auto& p) {
         // Normalising gives vless and xray, the same as stored. Comparing the raw texts would
         // queue a re-apply for nothing.
         p.protocol_cores = {{{"VLESS", "Xray"}}};
       },
       [&](auto& s) { s.protocol_cores = vless_xray; }, core, false},
      {"protocol cores changed",
       [](auto& p) {
         p.protocol_cores = {{{"vless", "mihomo"}}};
       },
       [&](auto& s) { s.protocol_cores = vless_xray; }, core, true},
      {"protocol cores emptied", [](auto& p) { p.protocol_cores = std::vector<ProtocolCoreItem>{}; },
       [&](auto& s) { s.protocol_cores = vless_xray; }, core, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = apply(c.set, c.tweak);
    ASSERT_TRUE(a.result.has_value());
    EXPECT_EQ(c.note.noted(a.effects), c.expected);
    // Appearance and login start must not queue a re-apply even when their change is noted, hence
    // both conditions.
    EXPECT_EQ(needs_rule_apply(a.effects), c.note.queues && c.expected);
  }
}

TEST(ApplySettingsPatch, TurningTheSecretOffDropsItAndTurningItOnKeepsIt) {
  const auto secret = std::optional<std::string>("0123456789abcdef0123456789abcdef");
  // Flag and secret are both stored beforehand, since dropping a secret can be seen only if there
  // was one.
  auto off = apply([](auto& p) { p.api_secret_enabled = false; },
                   [&](auto& s) {
                     s.api_secret_enabled = true;
                     s.clash_api_secret = secret;
                   });
  EXPECT_FALSE(off.settings.api_secret_enabled);
  EXPECT_FALSE(off.settings.clash_api_secret.has_value());
  // Turning the flag on must not replace a secret that is already stored.
  auto on = apply([](auto& p) { p.api_secret_enabled = true; }, [&](auto& s) { s.clash_api_secret = secret; });
  EXPECT_TRUE(on.settings.api_secret_enabled);
  EXPECT_EQ(on.settings.clash_api_secret, secret);
}

// Both texts are trimmed and put in lower case before entries are compared, so the second vless
// entry is a duplicate of the first and its mihomo is lost. Both trojan entries go, as sing-box is
// not kept under either spelling, and so do the two with a blank protocol. Folding covers ASCII
// letters only, so ÄNY becomes Äny.
TEST(NormalizeProtocolCoreItems, NormalisesDropsAndKeepsTheFirstOfEachProtocol) {
  const std::vector<ProtocolCoreItem> given = {
      {" VLESS ", "XRAY"}, {"vless", "mihomo"}, {"trojan", "sing-box"}, {"trojan", "singbox"},
      {"", "xray"},        {"\u3000", "xray"},  {"ÄNY", "\tMiHoMo"},
  };
  EXPECT_EQ(normalize_protocol_core_items(given),
            (std::vector<ProtocolCoreItem>{{"vless", "xray"}, {"Äny", "mihomo"}}));
}

}  // namespace
}  // namespace brevanto
