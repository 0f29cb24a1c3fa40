/*
 * Moves a core's output from its pipe into hourly log files, and reads such a file's end to tell
 * why a core failed. forward_core_output cuts the stream into whole lines, has the writer mask
 * them and passes them to CoreLogWriter::capture, which opens, caps and prunes the files under its
 * mutex. capture writes what it is given, so a new caller has to mask first.
 * last_core_failure_line picks the telling line from a log, while the diagnose and explain
 * functions take a failure text and append advice for the user where they know the cause.
 */
#include "runtime/core_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "log/app_log.hpp"
#include "log/app_log_files.hpp"
#include "log/redact.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_failure_tail_bytes = 4000;
// A crash's stacks may be long; its first line is looked for this far back.
constexpr std::size_t k_crash_tail_bytes = 65536;

constexpr std::string_view k_cache_advice =
    "sing-box 的 cache.db 被其他进程占用（初始化超时）。通常是上次会话异常退出后残留的 sing-box"
    "（可能以 root 身份运行）仍在运行，普通权限无法结束它。\n"
    "处理：在终端用 sudo kill 结束残留的 sing-box 进程，或重启电脑后重试；残留进程还持有 TUN "
    "虚拟网卡，放着不管可能导致无法上网。";

constexpr std::string_view k_tun_rights_advice =
    "TUN 模式需要管理员权限以创建虚拟网卡。开启 TUN 时应用会通过 pkexec 请求授权，并以你的身份、仅带网络管理权限运行内核。\n"
    "请在授权对话框中输入密码确认；若取消了授权，请关闭 TUN 开关后重试，或为内核授予 CAP_NET_ADMIN 权限"
    "（sudo setcap cap_net_admin+ep <内核路径>）。";

// These words open the advice below, and explain_slow_tun takes their presence as the sign that it
// was already added, so the two texts have to change together.
constexpr std::string_view k_slow_tun_marker = "TUN 虚拟网卡在本机创建异常缓慢";
constexpr std::string_view k_slow_tun_advice =
    "TUN 虚拟网卡在本机创建异常缓慢，内核一直在等待网卡就绪。\n"
    "常见原因：其他 VPN/代理客户端占用 TUN 设备或路由、安全软件拦截、系统网络服务（如 NetworkManager）卡顿。\n"
    "处理：退出其他正在运行的 VPN/代理软件后重试；仍失败请重启电脑后再开启 TUN。";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string with_advice(std::string_view text, std::string_view advice) {
  // A text can pass through here twice; the second time the advice is found and not appended
  // again.
  if (contains(text, advice)) return std::string(text);
  std::string out(text);
  out.append("\n\n").append(advice);
  return out;
}

// The last crash of a Go core in `text`: its "panic: " or "fatal error: "
// line, with the signal line that follows it, if any. The goroutine stacks
// after it name files such as errors.go, which the failure rule would take
// for the reason.
std::optional<std::string> last_go_crash(std::string_view text) {
  const auto lines = split_log_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    const auto& line = lines[i];
    if (!line.starts_with("panic: ") && !line.starts_with("fatal error: ")) continue;
    std::string crash = line;
    if (i + 1 < lines.size() && lines[i + 1].starts_with("[signal ")) crash += "\n" + lines[i + 1];
    return crash;
  }
  return std::nullopt;
}

std::FILE* open_append(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

std::expected<std::FILE*, std::string> open_core_log_for_append(const fs::path& path) {
  if (std::FILE* file = open_append(path)) return file;
  const int err = errno;
  // Just a refused permission leads to recreating the file. Removing it needs rights on the
  // folder, not on the file, so it can work where opening failed; what the old log held is lost,
  // and the second attempt is the last.
  if (err != EACCES && err != EPERM) return std::unexpected(std::string(std::strerror(err)));
  append_app_log(LogLevel::Warn, "core", "log file not writable (stale root-owned?), recreating: " + path.string());
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (std::FILE* file = open_append(path)) return file;
  return std::unexpected(std::string(std::strerror(errno)));
}

CoreLogWriter::CoreLogWriter(fs::path log_dir, std::string source, const Clock& clock,
                             std::shared_ptr<const CredentialMask> credentials)
    : log_dir_(std::move(log_dir)), source_(std::move(source)), clock_(clock), credentials_(std::move(credentials)) {}

// Replaces the known credentials first and runs the general redaction over the result; without a
// mask the second step stands alone. It takes no lock, so it can be called ahead of capture.
std::string CoreLogWriter::masked(std::string_view text) const {
  return redact_secrets(credentials_ ? credentials_->mask(text) : std::string(text));
}

std::shared_ptr<const CredentialMask> document_credentials(std::span<const ProxyNode> nodes,
                                                           std::span<const std::string> secrets) {
  std::vector<std::string> values(secrets.begin(), secrets.end());
  values.reserve(values.size() + 2 * nodes.size());
  const auto add = [&](const std::optional<std::string>& value) {
    if (value) values.push_back(*value);
  };
  for (const auto& node : nodes) {
    // A node type not named in this chain adds nothing and still compiles, so a new protocol that
    // carries a secret needs a branch here, or the mask won't know that secret.
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, proto::Shadowsocks>) {
            values.push_back(c.password);
            if (c.shadow_tls) values.push_back(c.shadow_tls->password);
          } else if constexpr (std::is_same_v<T, proto::Vmess> || std::is_same_v<T, proto::Vless>) {
            values.push_back(c.uuid);
          } else if constexpr (std::is_same_v<T, proto::Trojan> || std::is_same_v<T, proto::AnyTls> ||
                               std::is_same_v<T, proto::Naive>) {
            values.push_back(c.password);
          } else if constexpr (std::is_same_v<T, proto::Hysteria2>) {
            values.push_back(c.password);
            add(c.obfs_password);
          } else if constexpr (std::is_same_v<T, proto::Tuic>) {
            values.push_back(c.uuid);
            values.push_back(c.password);
          } else if constexpr (std::is_same_v<T, proto::Socks5> || std::is_same_v<T, proto::Http> ||
                               std::is_same_v<T, proto::ShadowTls>) {
            add(c.password);
          } else if constexpr (std::is_same_v<T, proto::Hysteria>) {
            values.push_back(c.auth);
            add(c.obfs);  // Hysteria's obfuscation password
          } else if constexpr (std::is_same_v<T, proto::Ssh>) {
            add(c.password);
            add(c.private_key);
            add(c.private_key_passphrase);
          } else if constexpr (std::is_same_v<T, proto::WireGuard>) {
            values.push_back(c.private_key);
            add(c.pre_shared_key);
          } else if constexpr (std::is_same_v<T, proto::Snell>) {
            values.push_back(c.psk);
            add(c.userkey);
          } else if constexpr (std::is_same_v<T, proto::Masque>) {
            values.push_back(c.private_key);
          }
        },
        node.config);
  }
  return std::make_shared<const CredentialMask>(values);
}

// Takes no lock in spite of the callee's name, so no other thread may still be using the writer.
CoreLogWriter::~CoreLogWriter() { close_locked(); }

void CoreLogWriter::close_locked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

std::optional<fs::path> CoreLogWriter::current_path() const {
  std::lock_guard lock(mutex_);
  // path_ keeps its value after the file is closed, so the open stream decides whether there is a
  // current path.
  if (!file_) return std::nullopt;
  return path_;
}

void CoreLogWriter::capture(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  capture_locked(chunk);
}

void CoreLogWriter::capture_locked(std::string_view chunk) {
  const std::uint64_t hour = hour_number(clock_.now());
  // The caller holds mutex_. The hour is looked at once for a chunk, which therefore goes into a
  // single file. A missing stream, at the start or after a failure, makes the next capture try to
  // open one again.
  if (!file_ || hour != hour_) {
    const auto path = log_dir_ / log_file_name(source_, hour);
    auto opened = open_core_log_for_append(path);
    if (!opened) {
      append_app_log(LogLevel::Error, "core_log", "open " + path.string() + ": " + opened.error());
      // Lets go of the previous hour's file as well; this chunk is lost.
      close_locked();
      file_bytes_ = 0;
      return;
    }
    close_locked();
    struct stat st{};
    // Counts what the file already holds, so a program restarted within the hour goes on towards
    // the same cap.
    file_bytes_ = ::fstat(::fileno(*opened), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    bytes_since_prune_ = 0;
    file_ = *opened;
    path_ = path;
    hour_ = hour;
    (void)prune_log_files(log_dir_, clock_);
  }
  if (file_bytes_ >= k_core_log_cap_bytes) return;
  const auto room = k_core_log_cap_bytes - file_bytes_;
  // The chunk is cut at the cap: with 100 bytes of room, 100 of 300 are written. Later chunks are
  // dropped until the hour changes.
  const auto size = std::min<std::uint64_t>(chunk.size(), room);
  const auto written = std::fwrite(chunk.data(), 1, size, file_);
  // Flushed with each chunk, because last_core_failure_line opens the file by its path and would
  // miss text still in the stream's buffer.
  if (written != size || std::fflush(file_) != 0) {
    append_app_log(LogLevel::Error, "core_log", std::string("write: ") + std::strerror(errno));
    close_locked();
    file_bytes_ = 0;
    return;
  }
  file_bytes_ += written;
  bytes_since_prune_ += written;
  if (bytes_since_prune_ >= k_core_log_prune_every) {
    (void)prune_log_files(log_dir_, clock_);
    bytes_since_prune_ = 0;
  }
}

// Owns the pipe and blocks the calling thread until the writing side is closed everywhere,
// including in processes that inherited it from the core.
void forward_core_output(platform::UniqueFd pipe, CoreLogWriter& writer) {
  std::array<char, k_core_output_chunk> buffer{};
  // Whole lines are redacted, so that no secret escapes by being cut in two
  // between reads; a line longer than this goes as it stands.
  constexpr std::size_t k_longest_line = 4 * k_core_output_chunk;
  std::string pending;
  for (;;) {
    const auto n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      append_app_log(LogLevel::Warn, "core_log", std::string("read core output: ") + std::strerror(errno));
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    const auto last_end = pending.rfind('\n');
    // For "ab\ncd" this is 3: "ab\n" goes out and "cd" waits for its end. Without a line break it
    // is 0 until the longest line is reached, and then everything pending goes, which bounds the
    // memory used.
    const auto whole = last_end != std::string::npos ? last_end + 1 : pending.size() >= k_longest_line ? pending.size() : 0;
    if (whole == 0) continue;
    writer.capture(writer.masked(std::string_view(pending).substr(0, whole)));
    pending.erase(0, whole);
  }
  if (!pending.empty()) writer.capture(writer.masked(pending));
}

bool line_reports_failure(std::string_view line) {
  const auto lower = ascii_lower(line);
  return contains(lower, "fatal") || contains(lower, "error") || contains(lower, "failed");
}

// Looks for a Go crash in the last 65536 bytes first, then for the last failure line in the last
// 4000, and failing both returns that shorter tail, trimmed.
std::optional<std::string> last_core_failure_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  // A file of 100000 bytes is read from offset 34464, a shorter one from its start.
  const auto take = std::min<std::uint64_t>(size, k_crash_tail_bytes);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string read(take, '\0');
  if (!in.read(read.data(), static_cast<std::streamsize>(take))) return std::nullopt;
  // From the first whole line, when the read began inside the file.
  std::string_view whole(read);
  // With no line break, find gives npos and adding 1 wraps to 0, so nothing is removed.
  if (take < size) whole.remove_prefix(std::min(whole.size(), whole.find('\n') + 1));
  if (is_valid_utf8(whole))
    if (auto crash = last_go_crash(whole)) return crash;

  const std::string_view tail = std::string_view(read).substr(take - std::min<std::uint64_t>(take, k_failure_tail_bytes));
  if (!is_valid_utf8(tail)) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& line : split_log_lines(tail)) {
    if (line_reports_failure(line)) found = line;
  }
  if (found) return found;
  return std::string(trim_unicode_space(tail));
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // For "\x1b[31mred" j stops at the m, index 4, and copying resumes at the r. An unfinished
      // sequence drops the rest of the text; an escape without a bracket loses that one character.
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j;  // the letter ends the sequence; the loop steps past it
    }
  }
  return out;
}

std::string diagnose_core_failure(std::string_view text) {
  // Lower case serves the matching; the returned text keeps its own spelling. The cache rule comes
  // first, so a text that fits both gets the cache advice alone.
  const auto lower = ascii_lower(text);
  if ((contains(lower, "cache-file") || contains(lower, "cache_file")) && contains(lower, "timeout")) {
    return with_advice(text, k_cache_advice);
  }
  if (contains(lower, "operation not permitted") || contains(lower, "configure tun") ||
      contains(lower, "permission denied") || contains(lower, "access is denied") || contains(text, "拒绝访问") ||
      contains(text, "0x00000005")) {
    return with_advice(text, k_tun_rights_advice);
  }
  return std::string(text);
}

std::string explain_slow_tun(std::string_view text) {
  if (!contains(text, "take too much time to finish") || contains(text, k_slow_tun_marker)) return std::string(text);
  std::string out(text);
  out.append("\n\n").append(k_slow_tun_advice);
  return out;
}

}  // namespace brevanto::runtime
