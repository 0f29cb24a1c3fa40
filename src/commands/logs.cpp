/*
 * Lists, clears and adds to the program's log for the page, and shows or empties the logs of the
 * cores. A call with arguments is split in two: a reader turns the JSON into a struct, and a
 * function does the work on that struct with its log, clock or core records passed in; the
 * dispatcher entries at the end join both with the live state. Text from the page is masked before
 * it is appended, and core lines before they are shown. Core records are reached only inside a
 * callback, which StateCoreLogs runs under the runtime lock.
 */
#include "commands/logs.hpp"

#include <algorithm>

#include "app/state.hpp"
#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/app_error.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "log/credential_mask.hpp"
#include "log/panic.hpp"
#include "log/redact.hpp"

namespace brevanto::commands {
namespace {

constexpr std::uint64_t k_default_page = 500;
constexpr std::uint64_t k_default_tail = 300;
constexpr std::uint64_t k_max_tail = 1000;
constexpr std::size_t k_max_frontend_chars = 4000;

// A kind outside this list is refused by clear_core_log, while get_core_log_tail treats it as if
// none were given.
constexpr std::string_view k_core_kinds[] = {"singbox", "xray", "mihomo"};

bool is_core_kind(std::string_view kind) {
  return std::find(std::begin(k_core_kinds), std::end(k_core_kinds), kind) != std::end(k_core_kinds);
}

// The result lies between 1 and `max`, which must be at least 1. For a tail, no limit gives 300, 0
// gives 1 and 5000 gives 1000.
std::uint64_t clamp_limit(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t max) {
  return std::clamp<std::uint64_t>(given.value_or(fallback), 1, max);
}

void serialize_log_entry(json::TextWriter& w, const AppLogEntry& e) {
  w.begin_object();
  w.key("id");
  w.unsigned_int(e.id);
  w.key("ts_ms");
  w.signed_int(e.ts_ms);
  w.key("level");
  w.string(serialize_log_level(e.level));
  w.key("target");
  w.string(e.target);
  w.key("message");
  w.string(e.message);
  w.end_object();
}

std::string serialize_page(const AppLogPage& page) {
  json::TextWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : page.entries) serialize_log_entry(w, e);
  w.end_array();
  w.key("cursor");
  w.unsigned_int(page.cursor);
  w.end_object();
  return w.take();
}

// Both keys are written either way, so the page need not test for them: no tail gives a null
// `path` and an empty `lines`.
std::string serialize_tail(const std::optional<LogTail>& tail) {
  json::TextWriter w;
  w.begin_object();
  w.key("path");
  if (tail) {
    w.string(tail->path.string());
  } else {
    w.null();
  }
  w.key("lines");
  w.begin_array();
  if (tail) {
    for (const auto& line : tail->lines) w.string(line);
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Null stands for the process-wide log; a caller that passes its own leaves that one untouched.
AppLog& log_or_process(AppLog* log) { return log ? *log : process_app_log(); }

}  // namespace

// Stops at the first key that does not decode, so a call reports one problem at a time. Only the
// types are checked here: absent keys stay unset, and an unknown level name passes, since
// list_app_logs picks the fallbacks.
std::expected<ListAppLogsArgs, std::string> read_list_app_logs_args(const json::Value& args) {
  constexpr std::string_view command = "list_app_logs";
  ListAppLogsArgs out;
  auto min_level = optional_arg<std::string>(args, command, "minLevel");
  if (!min_level) return std::unexpected(min_level.error());
  auto limit = optional_arg<std::uint64_t>(args, command, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto query = optional_arg<std::string>(args, command, "query");
  if (!query) return std::unexpected(query.error());
  auto after_id = optional_arg<std::uint64_t>(args, command, "afterId");
  if (!after_id) return std::unexpected(after_id.error());
  out.min_level = std::move(*min_level);
  out.limit = *limit;
  out.query = std::move(*query);
  out.after_id = *after_id;
  return out;
}

// `message` is the one key that must be present. A level that is text but no known name is
// accepted and replaced later, so that the event is still logged.
std::expected<LogFrontendEventArgs, std::string> read_log_frontend_event_args(const json::Value& args) {
  constexpr std::string_view command = "log_frontend_event";
  auto level = optional_arg<std::string>(args, command, "level");
  if (!level) return std::unexpected(level.error());
  auto message = required_arg<std::string>(args, command, "message");
  if (!message) return std::unexpected(message.error());
  return LogFrontendEventArgs{.level = std::move(*level), .message = std::move(*message)};
}

std::expected<GetCoreLogTailArgs, std::string> read_get_core_log_tail_args(const json::Value& args) {
  constexpr std::string_view command = "get_core_log_tail";
  auto limit = optional_arg<std::uint64_t>(args, command, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto kind = optional_arg<std::string>(args, command, "kind");
  if (!kind) return std::unexpected(kind.error());
  return GetCoreLogTailArgs{.limit = *limit, .kind = std::move(*kind)};
}

std::expected<ClearCoreLogArgs, std::string> read_clear_core_log_args(const json::Value& args) {
  auto kind = required_arg<std::string>(args, "clear_core_log", "kind");
  if (!kind) return std::unexpected(kind.error());
  return ClearCoreLogArgs{.kind = std::move(*kind)};
}

CommandResult list_app_logs(const ListAppLogsArgs& args, const AppLog* log) {
  // A missing level and an unknown one both become Info, so a misspelt filter yields a page and
  // not an error.
  const LogLevel min_level = args.min_level ? parse_log_level(*args.min_level).value_or(LogLevel::Info) : LogLevel::Info;
  const std::uint64_t limit = clamp_limit(args.limit, k_default_page, k_app_log_ring_capacity);
  std::optional<std::string> query;
  // A query of blanks alone counts as none, which would otherwise filter for an empty text.
  // Trimming comes before that test: " Error " becomes "error", and "  " becomes no query.
  if (args.query) {
    std::string trimmed = ascii_lower(trim_unicode_space(*args.query));
    if (!trimmed.empty()) query = std::move(trimmed);
  }
  // Whatever the query or the writing throws is turned into an error text here, so the caller gets
  // a reply and not an exception.
  try {
    const AppLog& source = log ? *log : process_app_log();
    return serialize_page(source.query(min_level, limit, query, args.after_id));
  } catch (...) {
    return std::unexpected("list logs task: " + std::string(panic_message(std::current_exception())));
  }
}

CommandResult clear_app_logs(AppLog* log) {
  log_or_process(log).clear();
  // A reply is JSON text, so a command with nothing to tell answers the word null; an empty string
  // would not parse.
  return "null";
}

CommandResult log_frontend_event(const LogFrontendEventArgs& args, std::span<const std::string> subscription_urls,
                                 AppLog* log) {
  // The fallback is Error here, not Info as in the listing, for a missing level as well as an
  // unknown one.
  const LogLevel level = args.level ? parse_log_level(*args.level).value_or(LogLevel::Error) : LogLevel::Error;
  // What the page sends holds what the page showed: share links whose body
  // is a node's credentials in Base64, subscription URLs with their token in
  // the path, a running node's password. Masked before it is cut, so that no
  // value is cut in two and half of it kept.
  std::vector<std::string> tokens;
  for (const auto& url : subscription_urls) {
    auto found = url_token_values(url);
    tokens.insert(tokens.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // The order matters: share links, running credentials and subscription tokens are masked first,
  // then redact_secrets goes over the result, and the cut comes last.
  auto message = mask_running_credentials(mask_share_links(args.message));
  if (!tokens.empty()) message = CredentialMask(tokens).mask(message);
  // The limit counts characters, not bytes: 4000 two-byte letters are kept whole although they
  // take 8000 bytes. The copy into a std::string is made within this expression, while the text
  // from redact_secrets still exists.
  log_or_process(log).append(level, "webview",
                             std::string(utf8_first_chars(redact_secrets(message), k_max_frontend_chars)));
  return "null";
}

CommandResult get_core_log_tail(CoreLogAccess& runtime, const GetCoreLogTailArgs& args, const Clock& clock) {
  const std::size_t limit = clamp_limit(args.limit, k_default_tail, k_max_tail);
  std::optional<LogTail> tail;
  // The tail is read inside the callback because the records are lent only for its duration. The
  // masking below needs just the lines, so it waits until the callback, and with it the runtime
  // lock, is done.
  runtime.with_core_logs([&](const CoreLogRecord* main, std::span<const CoreLogRecord> sidecars) {
    // Without a known kind the main core's log is shown, whatever kind that core is; sidecars are
    // not considered.
    if (!args.kind || !is_core_kind(*args.kind)) {
      if (main) tail = read_core_log_tail(*main, limit, clock);
      return;
    }
    for (const auto& sidecar : sidecars) {
      if (sidecar.kind != *args.kind) continue;
      // A sidecar of the right kind that yields no tail does not end the search: the next one of
      // that kind is tried, and the main core last.
      tail = read_core_log_tail(sidecar, limit, clock);
      if (tail) return;
    }
    if (main && main->kind == *args.kind) tail = read_core_log_tail(*main, limit, clock);
  });
  // Lines written before the running document's credentials were known
  // (an earlier run, an earlier version) are masked as they are shown.
  if (tail) {
    // Fetched once for all lines. When there are none, a line still passes through redact_secrets.
    const auto credentials = running_credentials();
    for (auto& line : tail->lines) line = redact_secrets(credentials ? credentials->mask(line) : line);
  }
  return serialize_tail(tail);
}

CommandResult clear_core_log(CoreLogAccess& runtime, const ClearCoreLogArgs& args, const Clock& clock) {
  if (!is_core_kind(args.kind)) return std::unexpected("unknown core kind: " + args.kind);
  // Starts out as success, so a known kind with no matching record is answered with null: there
  // was nothing to empty.
  std::expected<void, std::string> cleared;
  runtime.with_core_logs([&](const CoreLogRecord* main, std::span<const CoreLogRecord> sidecars) {
    for (const auto& sidecar : sidecars) {
      // A sidecar for which core_log_path finds nothing is passed over, so that the main core of
      // the same kind still gets its turn.
      if (sidecar.kind == args.kind && core_log_path(sidecar, clock)) {
        // The first sidecar that qualifies settles the call: if its truncation fails, that error
        // is reported and the main core's log is left alone.
        cleared = truncate_core_log(sidecar, clock);
        return;
      }
    }
    if (main && main->kind == args.kind) cleared = truncate_core_log(*main, clock);
  });
  if (!cleared) return std::unexpected(AppError::core(cleared.error()).message());
  return "null";
}

}  // namespace brevanto::commands


// Dispatcher entries.
namespace brevanto::commands {
namespace {

// The runtime's core records, read under the runtime lock.
class StateCoreLogs final : public CoreLogAccess {
 public:
  explicit StateCoreLogs(AppState& state) : state_(state) {}

  // The records are lent in place, not copied, and the lock is held until `fn` returns. `fn` must
  // keep neither the pointer nor the span, and whoever else needs the lock waits for the file work
  // done in it.
  void with_core_logs(
      const std::function<void(const CoreLogRecord* main, std::span<const CoreLogRecord> sidecars)>& fn) override {
    auto runtime = state_.runtime.lock();
    // The pointer leads into the record held by the runtime, or is null when there is no main core
    // record.
    fn(runtime->main_core_log ? &*runtime->main_core_log : nullptr, runtime->sidecar_logs);
  }

 private:
  AppState& state_;
};

}  // namespace

CommandResult list_app_logs_command(AppState&, const json::Value& args) {
  auto read = read_list_app_logs_args(args);
  if (!read) return std::unexpected(read.error());
  // The task gets its own copy of the arguments, and a decoding error has been answered before it
  // starts.
  return run_blocking("list logs task: ", [a = *read] { return list_app_logs(a); });
}

CommandResult clear_app_logs_command(AppState&, const json::Value&) { return clear_app_logs(); }

CommandResult log_frontend_event_command(AppState& state, const json::Value& args) {
  auto read = read_log_frontend_event_args(args);
  if (!read) return std::unexpected(read.error());
  // The URLs are copied out in a block of their own, so the store read ends before the masking
  // begins. Subscriptions from any other kind of source have no URL and are skipped.
  std::vector<std::string> urls;
  {
    const auto data = state.store.read();
    for (const auto& s : data->subscriptions)
      if (const auto* url = std::get_if<subscription_source::Url>(&s.source)) urls.push_back(url->url);
  }
  return log_frontend_event(*read, urls);
}

CommandResult get_core_log_tail_command(AppState& state, const json::Value& args) {
  auto read = read_get_core_log_tail_args(args);
  if (!read) return std::unexpected(read.error());
  // Keeps only a reference to `state` and locks nothing yet; the lock is taken inside
  // with_core_logs.
  StateCoreLogs logs(state);
  return get_core_log_tail(logs, *read, system_clock());
}

CommandResult clear_core_log_command(AppState& state, const json::Value& args) {
  auto read = read_clear_core_log_args(args);
  if (!read) return std::unexpected(read.error());
  // The truncation happens inside the callback, so the runtime lock keeps the record in place
  // until the file has been emptied.
  StateCoreLogs logs(state);
  return clear_core_log(logs, *read, system_clock());
}

}  // namespace brevanto::commands
