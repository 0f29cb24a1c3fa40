#include "log/app_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "log/app_log_files.hpp"
#include "log/credential_mask.hpp"

namespace brevanto {
namespace fs = std::filesystem;

namespace {

// Start-up logs a handful of lines before it knows the data directory.
constexpr std::size_t k_app_log_lines_before_folder = 256;

// The writer sends its lines in one write once this much has gathered, and at
// the end of every batch it takes.
constexpr std::size_t k_write_chunk_bytes = 256 * 1024;

// Whether `haystack`, with ASCII letters lower-cased, contains `needle`.
bool contains_ascii_folded(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The writer reports its own failures here: logging them would make it wait
// on itself.
void report_writer_failure(const std::string& text) {
  std::string line = "[brevanto][error][app_log] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

const Clock& wall_clock() {
  // Never destroyed: the writer may still read it while static objects are
  // torn down at exit.
  static const Clock* const clock = new WallClock;
  return *clock;
}

struct Command {
  enum class Kind { Entry, Configure, Flush };
  Kind kind = Kind::Entry;
  AppLogEntry entry;
  fs::path dir;
  std::optional<std::promise<void>> ack;  // answered once the writer is done with the command
};

enum class Placed { Yes, Full, Gone };

}  // namespace

std::string_view serialize_log_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode_space(text));
  if (word == "trace") return LogLevel::Trace;
  if (word == "debug") return LogLevel::Debug;
  if (word == "info") return LogLevel::Info;
  if (word == "warn" || word == "warning") return LogLevel::Warn;
  if (word == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string format_log_line(const AppLogEntry& entry) {
  std::string line;
  line.reserve(entry.target.size() + entry.message.size() + 40);
  line.append(std::to_string(entry.ts_ms)).append(" [").append(serialize_log_level(entry.level)).append("] [");
  line.append(entry.target).append("] ");
  for (char c : entry.message) {
    if (c == '\r') continue;
    if (c == '\n') {
      line.append("\\n");
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

bool text_matches_query(LogLevel min_level, std::optional<std::string_view> query, const AppLogEntry& entry) {
  if (entry.level < min_level) return false;
  if (!query) return true;
  return contains_ascii_folded(entry.message, *query) || contains_ascii_folded(entry.target, *query);
}

struct AppLog::Impl {
  explicit Impl(Options o) : options(o) {
    if (!options.clock) options.clock = &wall_clock();
  }

  Options options;

  // The ring. Held only to stamp, evict and push, or to copy a page.
  mutable std::mutex ring_mutex;
  std::deque<AppLogEntry> entries;
  std::uint64_t next_id = 1;

  // The writer queue. Its capacity counts what the writer has taken and not
  // written yet too, so a burst can never hold more than that in memory.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::condition_variable room_ready;
  std::deque<Command> queue;
  std::size_t in_flight = 0;
  bool closed = false;
  std::once_flag writer_started;
  std::thread writer;

  // Writer state, touched by the writer thread only.
  std::optional<fs::path> dir;
  // Lines logged before the folder is known, written into it once it is.
  std::vector<AppLogEntry> before_folder;
  std::optional<std::uint64_t> current_hour;
  int fd = -1;
  std::uint64_t bytes_written = 0;  // including the gathered lines
  std::string gathered;             // lines for `fd` not written yet

  void start_writer();
  bool has_room() const { return queue.size() + in_flight < options.queue_capacity; }
  Placed try_place(Command& command);
  // Places the command, waiting (bounded) while the queue is full.
  bool place_waiting(Command& command);
  void send_acknowledged(Command command);
  void send(Command command, LogLevel level);

  void writer_loop();
  void handle(Command& command);
  void write_entry(const AppLogEntry& entry);
  void write_gathered();
  void close_file();
};

void AppLog::Impl::start_writer() {
  std::call_once(writer_started, [this] {
    try {
      writer = std::thread([this] {
        // Linux keeps 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), "brevanto-log-wr");
        writer_loop();
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "spawn app log writer: %s\n", e.what());
      std::abort();
    }
  });
}

Placed AppLog::Impl::try_place(Command& command) {
  start_writer();
  {
    std::lock_guard lock(queue_mutex);
    if (closed) return Placed::Gone;
    if (!has_room()) return Placed::Full;
    queue.push_back(std::move(command));
  }
  queue_ready.notify_one();
  return Placed::Yes;
}

bool AppLog::Impl::place_waiting(Command& command) {
  const Placed placed = try_place(command);
  if (placed != Placed::Full) return placed == Placed::Yes;
  {
    // Woken as soon as the writer has written what it took: a full queue
    // costs the writer's time, never a fixed sleep.
    std::unique_lock lock(queue_mutex);
    if (!room_ready.wait_for(lock, options.place_timeout, [this] { return closed || has_room(); })) return false;
    if (closed) return false;
    queue.push_back(std::move(command));
  }
  queue_ready.notify_one();
  return true;
}

void AppLog::Impl::send_acknowledged(Command command) {
  std::promise<void> promise;
  auto done = promise.get_future();
  command.ack = std::move(promise);
  if (!place_waiting(command)) return;
  done.wait_for(options.ack_timeout);
}

void AppLog::Impl::send(Command command, LogLevel level) {
  if (level >= LogLevel::Error) {
    send_acknowledged(std::move(command));
  } else if (level == LogLevel::Warn) {
    // A burst of warnings (thousands of unreadable store items) must cost the
    // writer's time, not a round trip per line: they wait only for room.
    place_waiting(command);
  } else {
    try_place(command);
  }
}

void AppLog::Impl::writer_loop() {
  std::deque<Command> batch;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex);
      in_flight = 0;
      room_ready.notify_all();
      queue_ready.wait(lock, [this] { return closed || !queue.empty(); });
      if (queue.empty()) break;
      // Everything queued at once: a burst of lines becomes a few writes.
      batch.swap(queue);
      in_flight = batch.size();
    }
    for (auto& command : batch) {
      handle(command);
      if (!command.ack) continue;
      write_gathered();
      // A sender that stopped waiting has dropped its future; the value is simply unread.
      command.ack->set_value();
    }
    write_gathered();
    batch.clear();
  }
  close_file();
}

void AppLog::Impl::handle(Command& command) {
  switch (command.kind) {
    case Command::Kind::Configure:
      write_gathered();
      dir = command.dir;
      current_hour.reset();
      close_file();
      (void)prune_log_files(*dir, *options.clock);
      for (const auto& entry : before_folder) write_entry(entry);
      before_folder.clear();
      break;
    case Command::Kind::Entry:
      write_entry(command.entry);
      break;
    case Command::Kind::Flush:
      break;
  }
}

void AppLog::Impl::write_entry(const AppLogEntry& entry) {
  if (!dir) {
    if (before_folder.size() < k_app_log_lines_before_folder) before_folder.push_back(entry);
    return;
  }
  const std::uint64_t hour = hour_number(options.clock->now());
  if (!current_hour || *current_hour != hour || fd < 0) {
    write_gathered();
    const fs::path path = *dir / log_file_name(k_app_log_source, hour);
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) {
      report_writer_failure("open " + path.string() + ": " + errno_text(errno));
      close_file();
      return;
    }
    struct stat st {};
    const std::uint64_t size = ::fstat(opened, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    close_file();
    fd = opened;
    bytes_written = size;
    current_hour = hour;
    (void)prune_log_files(*dir, *options.clock);
  }

  const std::string line = format_log_line(entry);
  const std::uint64_t after =
      line.size() > UINT64_MAX - bytes_written ? UINT64_MAX : bytes_written + line.size();
  // A full hour's file takes no more lines; the next hour starts a new one.
  if (after > k_app_log_file_max_bytes) return;
  gathered.append(line);
  bytes_written = after;
  if (gathered.size() >= k_write_chunk_bytes) write_gathered();
}

void AppLog::Impl::write_gathered() {
  std::size_t done = 0;
  while (done < gathered.size()) {
    const ssize_t n = ::write(fd, gathered.data() + done, gathered.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Each line the write carried is reported as lost, as a write of its own would have been.
      const std::string text = "write: " + errno_text(n < 0 ? errno : EIO);
      const auto lost = std::count(gathered.begin() + static_cast<std::ptrdiff_t>(done), gathered.end(), '\n');
      for (std::ptrdiff_t i = 0; i < lost; ++i) report_writer_failure(text);
      close_file();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  gathered.clear();
}

void AppLog::Impl::close_file() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  bytes_written = 0;
  gathered.clear();
}

AppLog::AppLog(Options options) : impl_(std::make_unique<Impl>(options)) {}

AppLog::~AppLog() {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->closed = true;
  }
  impl_->queue_ready.notify_all();
  impl_->room_ready.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

void AppLog::append(LogLevel level, std::string_view target, std::string message) {
  // A core's words reach this log too (check failures, exit diagnoses): the
  // running document's credentials never do.
  if (const auto credentials = running_credentials()) message = credentials->mask(message);
  Command command;
  {
    std::lock_guard lock(impl_->ring_mutex);
    AppLogEntry entry{.id = impl_->next_id,
                      .ts_ms = std::max<std::int64_t>(0, impl_->options.clock->now_ms()),
                      .level = level,
                      .target = std::string(target),
                      .message = std::move(message)};
    if (impl_->next_id != UINT64_MAX) ++impl_->next_id;
    if (impl_->entries.size() >= k_app_log_ring_capacity) impl_->entries.pop_front();
    impl_->entries.push_back(entry);
    command.entry = std::move(entry);
  }
  // Handed over outside the ring lock: the queue may make warnings wait.
  impl_->send(std::move(command), level);
}

void AppLog::configure(const fs::path& dir) {
  // A folder that cannot be made shows up as open errors of the writer.
  (void)create_or_repair_private_dir(dir);
  Command command;
  command.kind = Command::Kind::Configure;
  command.dir = dir;
  impl_->send_acknowledged(std::move(command));
}

void AppLog::flush() {
  Command command;
  command.kind = Command::Kind::Flush;
  impl_->send_acknowledged(std::move(command));
}

AppLogPage AppLog::query(LogLevel min_level, std::size_t limit, std::optional<std::string_view> query,
                         std::optional<std::uint64_t> after_id) const {
  limit = std::max<std::size_t>(limit, 1);
  AppLogPage page;
  std::lock_guard lock(impl_->ring_mutex);
  const auto& entries = impl_->entries;
  if (after_id) {
    page.cursor = *after_id;
    for (const auto& entry : entries) {
      if (entry.id <= *after_id) continue;
      page.cursor = entry.id;
      if (!text_matches_query(min_level, query, entry)) continue;
      page.entries.push_back(entry);
      if (page.entries.size() >= limit) break;
    }
    return page;
  }
  for (auto it = entries.rbegin(); it != entries.rend() && page.entries.size() < limit; ++it) {
    if (text_matches_query(min_level, query, *it)) page.entries.push_back(*it);
  }
  std::reverse(page.entries.begin(), page.entries.end());
  page.cursor = impl_->next_id - 1;
  return page;
}

void AppLog::clear() {
  std::lock_guard lock(impl_->ring_mutex);
  impl_->entries.clear();
}

namespace {

std::atomic<const fs::path*> g_app_log_dir{nullptr};

}  // namespace

AppLog& process_app_log() {
  // Never destroyed: threads may log while static objects are torn down.
  static AppLog* const log = new AppLog({.clock = &wall_clock()});
  return *log;
}

void append_app_log(LogLevel level, std::string_view target, std::string message) {
  process_app_log().append(level, target, std::move(message));
}

void append_app_log_str(LogLevel level, std::string_view target, std::string_view message) {
  process_app_log().append(level, target, std::string(message));
}

void configure_app_log(const fs::path& dir) {
  if (!g_app_log_dir.load(std::memory_order_acquire)) {
    auto* fixed = new fs::path(dir);
    const fs::path* expected = nullptr;
    if (!g_app_log_dir.compare_exchange_strong(expected, fixed, std::memory_order_acq_rel)) delete fixed;
  }
  process_app_log().configure(dir);
}

void flush_app_log() { process_app_log().flush(); }

const fs::path* app_log_dir() { return g_app_log_dir.load(std::memory_order_acquire); }

}  // namespace brevanto
