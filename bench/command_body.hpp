// The argument text of a command that takes a subscription's content, as
// the page sends it.
#pragma once
#include <string>
#include <string_view>

#include "json/text_writer.hpp"

namespace brevanto::bench {

// {"content": …} with "name" when one is given.
inline std::string content_argument(std::string_view content, std::string_view name = {}) {
  std::string body = R"({"content":)";
  json::append_json_string(body, content);
  if (!name.empty()) {
    body += R"(,"name":)";
    json::append_json_string(body, name);
  }
  body += '}';
  return body;
}

}  // namespace brevanto::bench
