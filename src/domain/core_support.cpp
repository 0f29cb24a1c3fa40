#include "domain/core_support.hpp"

#include "domain/parse_result_json.hpp"
#include "json/text_writer.hpp"

namespace brevanto {
namespace {

template <class T, class Write>
void write_per_core(json::TextWriter& w, const PerCore<T>& values, Write write) {
  w.begin_object();
  w.key("singbox");
  write(values.singbox);
  w.key("mihomo");
  write(values.mihomo);
  w.key("xray");
  write(values.xray);
  w.end_object();
}

}  // namespace

std::string core_support_to_json(const SubscriptionCoreSupport& report) {
  json::TextWriter w;
  w.begin_object();
  w.key("format");
  serialize_subscription_format(w, report.format);
  w.key("total_entries");
  w.unsigned_int(report.total_entries);
  w.key("recognized");
  w.unsigned_int(report.recognized);
  w.key("cores");
  write_per_core(w, report.cores, [&](std::uint64_t n) { w.unsigned_int(n); });
  w.key("unsupported");
  write_per_core(w, report.unsupported, [&](const std::vector<UnsupportedEntry>& entries) {
    w.begin_array();
    for (const auto& entry : entries) {
      w.begin_object();
      w.key("name");
      w.string(entry.name);
      w.key("type_label");
      w.string(entry.type_label);
      w.key("reason");
      w.string(entry.reason);
      w.end_object();
    }
    w.end_array();
  });
  w.key("skipped");
  serialize_skipped_entries_json(w, report.skipped);
  w.end_object();
  return w.take();
}

}  // namespace brevanto
