// The import service: turns what the user supplies (a node list parsed from a
// fetched or pasted text, a share link or the node form, a pasted text, a
// local file, a custom core configuration) into a new subscription record and
// its nodes. It never touches the store: the caller saves the outcome and
// writes the stored text. Every import ends in import_parsed_nodes, which
// handles information nodes, drops duplicates and scopes node ids to the
// subscription. Blocking (files, large texts, hashing): run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "domain/node.hpp"
#include "domain/node_draft.hpp"
#include "domain/parse_result.hpp"
#include "domain/subscription.hpp"

namespace brevanto::imports {

// Most bytes a pasted text or a picked file may hold.
inline constexpr std::uint64_t k_max_import_bytes = 8'388'608;

struct ImportOutcome {
  Subscription subscription;
  std::vector<ProxyNode> nodes;       // in import order, ids scoped to the subscription
  std::vector<SkippedEntry> skipped;  // as the parser reported them
  // What the caller keeps beside the record: the text of a text or file
  // import, the configuration of a custom one; none otherwise.
  std::optional<std::string> stored_text;
  std::vector<ImportNote> notes;  // as the parser reported them

  bool operator==(const ImportOutcome&) const = default;
};

// The answer of the commands that add, update or refresh a subscription.
struct ImportResult {
  SubscriptionSummary subscription;  // the stored record's list row
  std::uint32_t node_count = 0;
  std::uint32_t skipped_count = 0;
  std::vector<SkippedEntry> skipped;  // the key is left out when empty
  std::vector<ImportNote> notes;      // the key is left out when empty
  bool operator==(const ImportResult&) const = default;
};

// `subscription`, `node_count`, `skipped_count`, then `skipped` and `notes`
// ({"name", "note"} each) when not empty.
std::string serialize_import_result(const ImportResult& result);

// Where parsed nodes come from. A fetched body's information nodes (names that
// only announce the quota or the expiry) are dropped and their figures become
// the subscription's traffic; elsewhere the user chose to import them, so they
// stay, named after protocol, server and port, and their figures are dropped.
enum class ImportOrigin : std::uint8_t { Supplied, Fetched };

// The common last step of every import; never fails. Without `id` the id is
// derived from the source. Nodes whose dedup key and name repeat an earlier
// node are dropped; ids become the subscription-scoped ids (latency cleared)
// and are made unique in their tag prefix, with a warning when any changed.
// `skipped_count` is the parser's skipped list only.
ImportOutcome import_parsed_nodes(std::string name, SubscriptionSource source, ParsedSubscription parsed,
                                  std::optional<std::string> id, ImportOrigin origin,
                                  const Clock& clock = system_clock());

// One node from a share link (used when not blank) or else from the node form.
// Named after `name` (trimmed, when not blank), else the first node, else
// "Node". SubscriptionParse "node requires a share URI or a filled form" when
// neither is given; the readers' failures unchanged.
std::expected<ImportOutcome, AppError> import_single_node(std::optional<std::string_view> name,
                                                          std::optional<std::string_view> uri,
                                                          const std::optional<ManualNodeDraft>& form,
                                                          std::optional<std::string> id,
                                                          const Clock& clock = system_clock());

// A pasted text, trimmed: EmptySubscription when blank, Io "config too large
// ({n} bytes, max 8388608)" past the limit, else the parser's failure. Named
// "多节点" when no name is given; the trimmed text is the stored text.
std::expected<ImportOutcome, AppError> import_subscription_text(std::optional<std::string_view> name,
                                                                std::string_view content, std::optional<std::string> id,
                                                                const Clock& clock = system_clock());
// As import_subscription_text, with the id answered by `id_beside`, run side
// by side with the parse once the text passed the checks of its size (also
// when the parse then fails): work that needs only the text, such as hashing
// a pasted list of megabytes for its id or writing the file that keeps it,
// takes no time of its own. The caller keeps the text (its trimmed form):
// `stored_text` holds none, so no copy of megabytes is made for it.
std::expected<ImportOutcome, AppError> import_subscription_text(std::optional<std::string_view> name,
                                                                std::string_view content,
                                                                const std::function<std::string()>& id_beside,
                                                                const Clock& clock = system_clock());

// A file the user picked, imported as its text (the path is not kept). Io
// "file not found: {path}", Io "file too large ({n} bytes, max 8388608)", Io
// with the system's text (not a regular file, unreadable, not UTF-8), then
// import_subscription_text's failures. Named after the file's stem when no
// name is given, else "Local config".
std::expected<ImportOutcome, AppError> import_local_config_file(std::optional<std::string_view> name,
                                                                const std::filesystem::path& path,
                                                                std::optional<std::string> id,
                                                                const Clock& clock = system_clock());

// A whole sing-box, mihomo or Xray configuration that the core runs unchanged:
// no nodes, disabled, format "singbox"/"mihomo"/"xray", the validated text as
// the stored text. The classifier's and validator's failures unchanged.
std::expected<ImportOutcome, AppError> import_custom_config(std::optional<std::string_view> name, std::string_view text,
                                                            std::optional<std::string> id,
                                                            const Clock& clock = system_clock());

// 32 lower-case hex digits of SHA-256 over a text of the source, so that the
// same source gives the same id (an http(s) URL compared without its
// fragment and default port). A node from the form has no content to name it
// by: its text holds the clock's time, so every such node gets its own id.
std::string derive_subscription_id(const SubscriptionSource& source, const Clock& clock = system_clock());
// The id derive_subscription_id gives a pasted text's source, from the text
// itself (megabytes are not copied into a source to be hashed).
std::string derive_text_subscription_id(std::string_view content);

// `candidate`, or a fresh id derived from it when a subscription has it.
std::string unique_subscription_id(std::span<const Subscription> existing, std::string candidate,
                                   const Clock& clock = system_clock());

// The text of a configuration file the user picked, for the editor: "file not
// found: {path}", else the system's text for an unreadable, oversized (8 MiB),
// non-regular or non-UTF-8 file.
std::expected<std::string, std::string> read_file_task(const std::filesystem::path& path);

}  // namespace brevanto::imports
