/*
 * Runs each kind of import to completion on the calling thread and shapes its answer for the
 * command. The functions for supplied input lend their arguments as views to the import service
 * for the length of one call, then pass the result through a shared step that reduces an error to
 * its message. The fetched body takes a longer path: its traffic figures are read, its nodes
 * parsed and imported, and the two sets of figures merged last.
 */
#include "imports/import_tasks.hpp"

#include <utility>

#include "imports/subscription_traffic.hpp"
#include "subscription/detect.hpp"

namespace brevanto::imports {
namespace {

// The move hands over the node list and any stored text instead of copying them, since returning
// `*outcome` alone would copy.
ImportTaskResult as_task_result(std::expected<ImportOutcome, AppError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().message());
  return std::move(*outcome);
}

// The view borrows the caller's string, so that string must outlive the call using it; the
// functions below pass their own parameters, which do. An empty string stays a present, empty
// view, distinct from nullopt.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

ImportTaskResult import_local_config_blocking(std::filesystem::path path, std::optional<std::string> name,
                                              std::optional<std::string> id, const Clock& clock) {
  return as_task_result(import_local_config_file(view_of(name), path, std::move(id), clock));
}

ImportTaskResult import_single_node_blocking(std::optional<std::string> name, std::optional<std::string> uri,
                                             std::optional<ManualNodeDraft> form, std::optional<std::string> id,
                                             const Clock& clock) {
  return as_task_result(import_single_node(view_of(name), view_of(uri), form, std::move(id), clock));
}

ImportTaskResult import_subscription_text_blocking(std::string_view text, std::optional<std::string> name,
                                                   std::optional<std::string> id, const Clock& clock) {
  return as_task_result(import_subscription_text(view_of(name), text, std::move(id), clock));
}

ImportTaskResult import_subscription_text_blocking(std::string_view text, std::optional<std::string> name,
                                                   const std::function<std::string()>& id_beside, const Clock& clock) {
  // `id_beside` runs while the parse reads the same bytes, so it may read `text` but must not
  // change it.
  return as_task_result(import_subscription_text(view_of(name), text, id_beside, clock));
}

ImportTaskResult import_custom_config_blocking(std::string text, std::optional<std::string> name,
                                               std::optional<std::string> id, const Clock& clock) {
  return as_task_result(import_custom_config(view_of(name), text, std::move(id), clock));
}

std::expected<ImportOutcome, AppError> import_fetched_subscription_blocking(std::string body, std::string name,
                                                                            std::string url,
                                                                            std::optional<std::string> id,
                                                                            const Clock& clock) {
  // Kept aside here because import_parsed_nodes receives only the parsed nodes, not the body with
  // its comment lines.
  auto announced = parse_subscription_userinfo(body);
  auto parsed = subscription::parse_subscription_content(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto outcome = import_parsed_nodes(std::move(name), subscription_source::Url{std::move(url)}, std::move(*parsed),
                                     std::move(id), ImportOrigin::Fetched, clock);
  // Must follow the import, which puts the information nodes' figures into `traffic`. Argument
  // order sets precedence: the comment's figures come first.
  outcome.subscription.traffic = merge_subscription_traffic(announced, outcome.subscription.traffic);
  return outcome;
}

}  // namespace brevanto::imports
