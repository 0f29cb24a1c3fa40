// A proxy core's own log: its stdout and stderr copied chunk by chunk into
// the per-hour core log file of its kind, and the texts the user sees when a
// core failed, picked from that log and explained where the user can act.
#pragma once
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "domain/node.hpp"
#include "log/credential_mask.hpp"
#include "platform/unique_fd.hpp"

namespace brevanto::runtime {

// No core log file grows past this in one hour (960 MiB); the rest is dropped.
inline constexpr std::uint64_t k_core_log_cap_bytes = 0x3C000000;
// The log folder is pruned after this much output, besides at each new file.
inline constexpr std::uint64_t k_core_log_prune_every = 1024 * 1024;
inline constexpr std::size_t k_core_output_chunk = 16384;

// Opens `path` for appending (0600 when created). A file denied to us (left
// by a core that ran as root) is deleted and opened once more.
std::expected<std::FILE*, std::string> open_core_log_for_append(const std::filesystem::path& path);

// One per started core process, shared by its two output threads: each chunk
// is written whole under the writer's mutex, so the streams interleave only
// between chunks. Never fails its caller: problems are logged and the
// affected output dropped.
class CoreLogWriter {
 public:
  // `source` is the kind's log source name ("sing-box", "xray", "mihomo");
  // `credentials` holds the values the program handed the core (its nodes'
  // credentials, its controller secret, the probe password), masked
  // wherever the core prints them.
  CoreLogWriter(std::filesystem::path log_dir, std::string source, const Clock& clock = system_clock(),
                std::shared_ptr<const CredentialMask> credentials = nullptr);
  ~CoreLogWriter();
  CoreLogWriter(const CoreLogWriter&) = delete;
  CoreLogWriter& operator=(const CoreLogWriter&) = delete;

  void capture(std::string_view chunk);
  // `text` as the log may hold it: the known credentials (by value, in one
  // pass) and then every credential redact_secrets finds masked.
  std::string masked(std::string_view text) const;

  // The file the writer has open now, if any.
  std::optional<std::filesystem::path> current_path() const;

 private:
  void capture_locked(std::string_view chunk);
  void close_locked();

  mutable std::mutex mutex_;
  std::filesystem::path log_dir_;
  std::string source_;
  const Clock& clock_;
  const std::shared_ptr<const CredentialMask> credentials_;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::uint64_t hour_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t bytes_since_prune_ = 0;
};

// The values of `nodes` a log must never show (passwords, UUIDs, pre-shared
// and private keys, obfuscation passwords, user keys), with `secrets` (the
// controller secret, the probe password), as one mask.
std::shared_ptr<const CredentialMask> document_credentials(std::span<const ProxyNode> nodes,
                                                           std::span<const std::string> secrets);

// Body of one output thread: reads `pipe` (a child's take_stdout() or
// take_stderr()) to its end and writes it into `writer` line by line, with
// secrets masked (CoreLogWriter::masked), then closes it. A read error is logged and ends the copy.
void forward_core_output(platform::UniqueFd pipe, CoreLogWriter& writer);

// A Go core's crash in the file's last 64 KiB ("panic: …" or "fatal error:
// …", with its signal line); else the last line of its last 4,000 bytes that
// reports a failure, else that whole tail trimmed; none when unreadable or
// cut inside a character.
std::optional<std::string> last_core_failure_line(const std::filesystem::path& path);
// The line holds "fatal", "error" or "failed" in any ASCII case.
bool line_reports_failure(std::string_view line);
// `text` without terminal escape sequences (ESC "[" … letter; a lone ESC).
std::string strip_ansi(std::string_view text);
// `text`, followed by what the user can do when it names a failure they can
// fix: a cache file held by a leftover core, or missing rights for TUN.
std::string diagnose_core_failure(std::string_view text);
// `text`, followed by an explanation when the core gave up waiting for its
// TUN device.
std::string explain_slow_tun(std::string_view text);

}  // namespace brevanto::runtime
