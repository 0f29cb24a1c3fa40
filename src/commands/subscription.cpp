#include "commands/subscription.hpp"

#include "commands/args.hpp"
#include "domain/parse_result_json.hpp"
#include "subscription/detect.hpp"

namespace brevanto::commands {

CommandResult parse_subscription_text(std::string_view text) {
  auto parsed = subscription::parse_subscription_content(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return parsed_subscription_to_json(*parsed);
}

CommandResult parse_subscription_text_command(AppHandle&, const json::Value& args) {
  auto content = required_arg<std::string>(args, "parse_subscription_text", "content");
  if (!content) return std::unexpected(content.error());
  return parse_subscription_text(*content);
}

}  // namespace brevanto::commands
