// What subscription servers send besides the nodes (quota headers, comment
// lines, content-disposition names, information-node names, URLs): every
// reader must answer without crashing, and what it answers must be usable
// as it stands: names not empty and valid UTF-8, a traffic record present
// only with a figure in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "imports/subscription_traffic.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::imports;

void check_traffic(const std::optional<SubscriptionTraffic>& traffic) {
  if (traffic && !has_traffic_figures(*traffic)) std::abort();
}

void check_name(const std::optional<std::string>& name) {
  if (name && (name->empty() || !is_valid_utf8(*name))) std::abort();
}

// "name: value" lines, as a response's header block.
std::vector<std::pair<std::string, std::string>> header_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_traffic(parse_userinfo_text(text));
  check_traffic(parse_subscription_userinfo(text));
  const auto headers = header_lines(text);
  check_traffic(read_subscription_userinfo_header(headers));
  check_name(read_content_disposition_name(headers));
  const std::vector<std::pair<std::string, std::string>> disposition = {{"content-disposition", std::string(text)}};
  check_name(read_content_disposition_name(disposition));

  const auto host = subscription_name_from_url(text);
  if (host.empty() || !is_valid_utf8(host)) std::abort();

  (void)parse_traffic_amount(text);
  (void)parse_expiry_date(text);

  // Node names reach the reader as valid UTF-8, one per line.
  SubscriptionTraffic figures;
  const auto names = to_valid_utf8(text);
  std::string_view rest = names;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    (void)parse_info_node_name(rest.substr(0, end), figures);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (figures.expire_text && (figures.expire_text->empty() || !is_valid_utf8(*figures.expire_text))) std::abort();
  return 0;
}
