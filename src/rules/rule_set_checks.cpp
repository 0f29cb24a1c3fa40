/*
 * Judges the bytes of a rule set and measures what they hold. Source JSON goes through
 * check_source_rule_set_json, which adds up a weight for each rule and then looks for IP matches
 * with the small tests above it. An SRS file goes to validate_srs_with_core, which has the core
 * convert it and returns the resulting text unparsed, so its count and IP flag still take a pass
 * through the JSON check. No state is kept between calls.
 */
#include "rules/rule_set_checks.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "platform/captured_run.hpp"
#include "platform/private_paths.hpp"

namespace brevanto::rules {
namespace {

// A decompiled set is a text form of a file of at most 32 MiB; this bounds a
// misbehaving core, not a real set.
constexpr std::uintmax_t k_max_decompiled = std::uintmax_t{1} << 30;

std::string trim_white(std::string_view text) {
  return std::string(trim_unicode_space(text));
}

}  // namespace

bool rule_json_is_complex(const json::Value& rule) {
  if (!rule.is_object()) return true;
  if (rule.contains("type")) return true;
  for (const auto& [key, value] : rule.items()) {
    // Negation does not change a rule's shape, so this member is passed over whatever its value
    // is.
    if (key == "invert") continue;
    if (value.is_object()) return true;
    if (value.is_array()) {
      for (const auto& e : value)
        if (e.is_array() || e.is_object()) return true;
    }
  }
  return false;
}

bool json_rules_contain_ip_cidr(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "ip_cidr" || json_rules_contain_ip_cidr(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& e : value)
      if (json_rules_contain_ip_cidr(e)) return true;
  }
  return false;
}

std::uint64_t count_rule_object_items(const json::Value* rule, std::uint64_t start) {
  if (!rule || !rule->is_object()) return start;
  for (const auto& [key, value] : rule->items()) {
    if (key == "invert") continue;
    // With `start` 0, {"domain":["a","b"],"port":443,"invert":true} gives 2 + 1 = 3.
    start += value.is_array() ? value.size() : 1;
  }
  return start;
}

std::expected<SourceRuleSetCheck, std::string> check_source_rule_set_json(std::string_view bytes) {
  auto doc = json::parse_json(bytes);
  if (!doc) return std::unexpected("远程规则集不是有效的 sing-box source JSON: " + doc.error().message());
  const auto rules = doc->is_object() ? doc->find("rules") : doc->end();
  if (!doc->is_object() || rules == doc->end() || !rules->is_array()) {
    return std::unexpected(std::string("远程规则集缺少 rules 数组"));
  }
  if (rules->empty()) return std::unexpected(std::string("远程规则集 rules 为空"));
  std::uint64_t total = 0;
  for (const auto& rule : *rules) {
    // A complex rule weighs 1 whatever it holds, and a flat one weighs at least 1, so {} or a rule
    // with nothing but "invert" still counts.
    const std::uint64_t items =
        rule_json_is_complex(rule) ? 1 : std::max<std::uint64_t>(count_rule_object_items(&rule, 0), 1);
    // Tested before the addition, so the sum cannot wrap; the narrower range of rule_count is
    // tested after the loop.
    if (total > UINT64_MAX - items) return std::unexpected(std::string("远程规则集条目数量过多"));
    total += items;
  }
  if (total > UINT32_MAX) return std::unexpected(std::string("远程规则集条目数量过多"));
  SourceRuleSetCheck check;
  check.rule_count = static_cast<std::uint32_t>(total);
  for (const auto& rule : *rules) {
    if (json_rules_contain_ip_cidr(rule)) {
      check.contains_ip = true;
      break;
    }
  }
  return check;
}

std::filesystem::path decompile_output_path(const std::filesystem::path& srs_file, long pid, std::int64_t nanos) {
  std::filesystem::path out = srs_file;
  // replace_extension drops the last extension only and adds the dot itself, so "a.b.srs" keeps
  // "a.b". A negative time is clamped to 0.
  out.replace_extension("decompiled-" + std::to_string(pid) + "-" + std::to_string(std::max<std::int64_t>(nanos, 0)) +
                        ".json");
  return out;
}

std::expected<std::string, std::string> validate_srs_with_core(const std::filesystem::path& core,
                                                               const std::filesystem::path& srs_file,
                                                               std::chrono::milliseconds timeout) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto output = decompile_output_path(srs_file, static_cast<long>(::getpid()), nanos);
  // The destructor runs on every return below, once the result has been read. The error_code form
  // keeps a removal that fails from throwing out of the destructor.
  struct RemoveOutput {
    const std::filesystem::path& path;
    ~RemoveOutput() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_output{output};

  if (auto refused = platform::refused_as_root(core)) return std::unexpected("无法运行 sing-box 校验 SRS: " + *refused);
  auto run = platform::run_captured(core, {"rule-set", "decompile", srs_file.string(), "-o", output.string()},
                                    timeout);
  if (!run) return std::unexpected("无法运行 sing-box 校验 SRS: " + run.error());
  // Tested before the exit code, so a core that ran too long is reported as a timeout. 60'000 ms
  // reads as "60 s"; a fraction of a second is dropped.
  if (run->timed_out) {
    return std::unexpected("SRS 校验失败: timeout after " + std::to_string(timeout.count() / 1000) + " s");
  }
  if (run->exit_code != 0) return std::unexpected("SRS 校验失败: " + trim_white(to_valid_utf8(run->err)));
  auto bytes = read_file_limited(output, k_max_decompiled);
  if (!bytes) return std::unexpected("无法读取 SRS 反编译结果: " + bytes.error());
  return std::move(*bytes);
}

}  // namespace brevanto::rules
