#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_copy.hpp"
#include "base/huge_pages.hpp"
#include "base/kept_threads.hpp"
#include "base/parallel_runs.hpp"

namespace brevanto {

namespace file_faults {
namespace {

struct Armed {
  std::atomic<int> calls{0};
  std::atomic<int> first{0};  // 0: none armed
  std::atomic<bool> lasting{false};
  std::atomic<int> err{0};
};

constexpr std::size_t k_ops = 5;
std::array<Armed, k_ops> g_faults;
std::atomic<bool> g_any_armed{false};

// The holds: which ops wait, and how many calls wait now.
std::mutex g_hold_mutex;
std::condition_variable g_hold_released;
std::array<bool, k_ops> g_held{};
std::array<int, k_ops> g_held_calls{};

void wait_while_held(Op op) {
  const auto i = static_cast<std::size_t>(op);
  std::unique_lock lock(g_hold_mutex);
  if (!g_held[i]) return;
  ++g_held_calls[i];
  g_hold_released.wait(lock, [i] { return !g_held[i]; });
  --g_held_calls[i];
}

}  // namespace

void hold(Op op) {
  {
    std::lock_guard lock(g_hold_mutex);
    g_held[static_cast<std::size_t>(op)] = true;
  }
  g_any_armed = true;
}

void release(Op op) {
  {
    std::lock_guard lock(g_hold_mutex);
    g_held[static_cast<std::size_t>(op)] = false;
  }
  g_hold_released.notify_all();
}

int held_calls(Op op) {
  std::lock_guard lock(g_hold_mutex);
  return g_held_calls[static_cast<std::size_t>(op)];
}

void fail_nth(Op op, int nth, int err) {
  auto& a = g_faults[static_cast<std::size_t>(op)];
  a.err = err;
  a.lasting = false;
  a.first = a.calls + nth;
  g_any_armed = true;
}

void fail_from(Op op, int nth, int err) {
  auto& a = g_faults[static_cast<std::size_t>(op)];
  a.err = err;
  a.lasting = true;
  a.first = a.calls + nth;
  g_any_armed = true;
}

void reset() {
  g_any_armed = false;
  {
    std::lock_guard lock(g_hold_mutex);
    g_held.fill(false);
  }
  g_hold_released.notify_all();
  for (auto& a : g_faults) {
    a.first = 0;
    a.calls = 0;
    a.lasting = false;
    a.err = 0;
  }
}

int calls(Op op) { return g_faults[static_cast<std::size_t>(op)].calls; }

int check(Op op) {
  if (!g_any_armed.load(std::memory_order_relaxed)) return 0;
  wait_while_held(op);
  auto& a = g_faults[static_cast<std::size_t>(op)];
  const int call = ++a.calls;
  const int first = a.first;
  if (first == 0) return 0;
  if (call == first || (a.lasting && call > first)) return a.err;
  return 0;
}

}  // namespace file_faults

namespace {

using file_faults::Op;

// A system call's result with the test seam's fault applied: -1 with errno
// set when a fault is armed for this call.
int faulted(Op op) {
  if (const int err = file_faults::check(op); err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int checked_fsync(int fd) {
  if (faulted(Op::Fsync) != 0) return -1;
  return ::fsync(fd);
}

// Temporary files of this process whose removal failed (a device error, a
// folder briefly unwritable). Each was made by an exclusive create, so no
// other write has its name while it stands: the next write that succeeds
// removes it, instead of leaving it until the next start.
std::mutex g_left_mutex;
std::vector<std::string> g_left_temporaries;

// Removes a temporary file of ours; one that cannot be removed now is kept
// for a later try.
void discard_temporary(const std::string& name) {
  if (faulted(Op::Unlink) == 0 && (::unlink(name.c_str()) == 0 || errno == ENOENT)) return;
  std::lock_guard lock(g_left_mutex);
  g_left_temporaries.push_back(name);
}

void remove_left_temporaries() {
  std::vector<std::string> left;
  {
    std::lock_guard lock(g_left_mutex);
    if (g_left_temporaries.empty()) return;
    left.swap(g_left_temporaries);
  }
  for (const auto& name : left) discard_temporary(name);
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  if (faulted(Op::Write) != 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts writing the given pages of a file to disk without waiting for them.
void start_writeback(int fd, off_t offset = 0, off_t length = 0) {
#ifdef __linux__
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

// write_all for a file about to be flushed, its bytes held as pieces in
// order: they are written a slice at a time (a slice gathers up to 1,024
// pieces, the most one write takes), and each slice's writeback starts as
// soon as it is written, so the disk is busy while the rest is still copied
// and the flush that follows has less left to wait for (about 1 ms of a 6 MB
// store on a fast disk).
bool write_pieces_flushing_early(int fd, std::span<const std::string_view> pieces) {
  if (faulted(Op::Write) != 0) return false;
  constexpr std::size_t k_slice = std::size_t{1} << 20;
  constexpr std::size_t k_most_vectors = 1024;  // IOV_MAX on Linux
  std::vector<iovec> vectors;
  off_t offset = 0;
  std::size_t next = 0;
  std::size_t taken = 0;  // bytes of pieces[next] written already
  while (next < pieces.size()) {
    vectors.clear();
    std::size_t gathered = 0;
    for (std::size_t i = next; i < pieces.size() && vectors.size() < k_most_vectors && gathered < k_slice; ++i) {
      const auto piece = (i == next ? pieces[i].substr(taken) : pieces[i]).substr(0, k_slice - gathered);
      if (piece.empty()) continue;
      vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
      gathered += piece.size();
    }
    if (vectors.empty()) break;
    const ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    start_writeback(fd, offset, n);
    offset += n;
    // Past the bytes written: whole pieces, then part of one.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - taken) {
      left -= pieces[next].size() - taken;
      taken = 0;
      ++next;
    }
    taken += left;
  }
  return true;
}

bool write_all_flushing_early(int fd, std::string_view bytes) {
  return write_pieces_flushing_early(fd, std::span(&bytes, 1));
}

// Room for the six random characters and ".tmp" within a file name's 255
// bytes, whatever the length of the target's name.
constexpr std::size_t k_temporary_stem_max = 255 - std::string_view(".XXXXXX.tmp").size();

std::string temporary_template(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return (path.parent_path() / name.substr(0, k_temporary_stem_max)).string() + ".XXXXXX.tmp";
}

// Whether `name` is one of the temporary names write_file_atomic makes for
// `target_name`, or the fixed name older versions used.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
  const std::string_view stem = target_name.substr(0, k_temporary_stem_max);
  if (name == std::string(target_name) + ".tmp") return true;
  if (!name.starts_with(stem) || !name.ends_with(".tmp")) return false;
  const std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - 4);
  return middle.size() == 7 && middle[0] == '.' && std::all_of(middle.begin() + 1, middle.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

// Whether `name` is a temporary name write_file_atomic makes for some target.
bool is_any_temporary(std::string_view name) {
  constexpr std::size_t k_suffix = std::string_view(".XXXXXX.tmp").size();
  if (name.size() <= k_suffix || !name.ends_with(".tmp")) return false;
  const std::string_view middle = name.substr(name.size() - k_suffix, 7);
  return middle[0] == '.' && std::all_of(middle.begin() + 1, middle.end(),
                                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

void remove_stale_temporaries_in(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (!is_any_temporary(it->path().filename().string()) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec))
      continue;
    std::filesystem::remove(it->path(), type_ec);
  }
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string target_name = target.filename().string();
  std::error_code ec;
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temporary_of(name, target_name)) std::filesystem::remove(it->path(), ec);
  }
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A temporary file of one write, removed again unless it was renamed into place.
class Temporary {
 public:
  explicit Temporary(const std::filesystem::path& target) : name_(temporary_template(target)) {
    // A temporary name of this write's own, created exclusively: two writers
    // of one file never share a temporary file (which could leave a mix of
    // both texts), and a link planted at a predictable name is never followed.
    fd_ = ::mkostemps(name_.data(), 4, O_CLOEXEC);
    if (fd_ < 0) name_.clear();
  }
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) discard_temporary(name_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // A temporary name beside `target` made a hard link of `source`, kept only
  // when what it links is still the regular file `identity` describes, owned
  // by us and with exactly `mode`: a file changed since it was read, or one
  // whose access differs from what the target should have, is never put in
  // place. Nothing when no such link can be made; nothing is left behind then.
  static std::unique_ptr<Temporary> link_of(const std::filesystem::path& target, const std::string& source,
                                            const FileIdentity& identity, bool source_flushed, mode_t mode) {
    auto tmp = std::make_unique<Temporary>(target);
    if (tmp->fd_ < 0) return nullptr;
    // The exclusive create reserved a fresh name; the link takes its place
    // (and fails rather than replace anything that got there in between).
    ::close(std::exchange(tmp->fd_, -1));
    if (::unlink(tmp->name_.c_str()) != 0) return nullptr;
    if (::link(source.c_str(), tmp->name_.c_str()) != 0) {
      tmp->name_.clear();
      return nullptr;
    }
    struct stat st {};
    if (::lstat(tmp->name_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != identity ||
        (st.st_mode & 07777) != mode || st.st_uid != ::geteuid())
      return nullptr;
    tmp->identity_ = identity;
    tmp->linked_unflushed_ = !source_flushed;
    return tmp;
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // The name, which this no longer removes: the caller does.
  std::string release_name() { return std::exchange(name_, {}); }
  // A filled file whose bytes another target can link.
  bool written() const { return fd_ >= 0; }
  // Flushes the file to disk and closes it; 0 or an errno. A link of a file
  // known to be on disk already has nothing to flush.
  int flush() {
    if (fd_ >= 0) {
      if (checked_fsync(fd_) != 0) return errno;
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return errno;
      identity_ = identity_of(st);
      return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
    }
    if (!linked_unflushed_) return 0;
    Fd linked(::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (linked.get() < 0 || checked_fsync(linked.get()) != 0) return errno;
    return 0;
  }
  // The file as flushed (or as linked).
  const FileIdentity& identity() const { return identity_; }
  // Renames the flushed file over `target`; 0 or an errno. A temporary that
  // is a link of the very file at `target` is only removed: a rename between
  // two names of one file succeeds without doing anything, and would leave
  // the temporary behind.
  int rename_to(const std::filesystem::path& target) {
    if (faulted(Op::Rename) != 0) return errno;
    struct stat ours {};
    struct stat theirs {};
    if (::lstat(name_.c_str(), &ours) == 0 && ::lstat(target.c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
        ours.st_ino == theirs.st_ino) {
      discard_temporary(name_);
      name_.clear();
      return 0;
    }
    if (::rename(name_.c_str(), target.c_str()) != 0) return errno;
    name_.clear();
    return 0;
  }

 private:
  std::string name_;
  int fd_ = -1;
  FileIdentity identity_;
  bool linked_unflushed_ = false;
};

// Large files that the renames of a write, or a removal, are about to
// unname. When a rename or an unlink drops the last name of a file, the
// filesystem frees its blocks within that call: about 2 ms for a 6 MB store
// on ext4, spent on the path of the command that saves. Held open across it,
// the file is freed at its last close instead, done on a kept thread once
// the write has finished.
class ReplacedFiles {
 public:
  ReplacedFiles() = default;
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;
  ~ReplacedFiles() {
    if (held_.empty()) return;
    const auto close_all = [](const std::vector<int>& fds) {
      for (const int fd : fds) ::close(fd);
    };
    if (!post_to_kept_threads([held = held_, close_all] { close_all(held); })) close_all(held_);
  }

  // Holds the file now at `target` when a rename over it would free many
  // blocks. O_PATH: the file is pinned without being opened for reading, so
  // no device or FIFO ever sees an open.
  void hold(const std::filesystem::path& target) {
    Fd fd(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size < k_freed_later_bytes)
      return;
    held_.push_back(fd.release());
  }

 private:
  // Smaller files are freed in well under a millisecond.
  static constexpr off_t k_freed_later_bytes = off_t{1} << 20;
  std::vector<int> held_;
};

// Flushes the folder of `path`, so that a rename into it lasts; 0 or an
// errno. A rename whose folder could not be flushed may be undone by a crash.
int sync_folder_of(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (faulted(Op::FolderFsync) != 0) return errno;
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0) {
    // Some filesystems cannot flush a folder at all; that is no failure.
    if (errno == EINVAL || errno == ENOTSUP) return 0;
    return errno;
  }
  return 0;
}

// Gives a new temporary its mode and its bytes through `fill` (which answers
// 0 or an errno); 0 or the errno of the step that failed.
template <class Fill>
int fill_temporary(Temporary& tmp, mode_t mode, Fill&& fill) {
  if (tmp.fd() < 0) return errno;
  // mkostemps makes the file 0600; set the bits we asked for exactly.
  if (::fchmod(tmp.fd(), mode) != 0) return errno;
  return fill(tmp.fd());
}

// A rename over `path` that failed: a folder in a file's place fails every
// write of it for good, so it is named with what to do.
std::string rename_failure_text(int err, const std::filesystem::path& path) {
  if (err == EISDIR)
    return errno_text(err) + ": " + path.string() + " is a folder where this file belongs; move or remove that folder";
  return errno_text(err);
}

// Fills a new temporary file beside each target through its `fill` (which
// answers 0 or an errno), gives it its mode, flushes them all and only then
// renames them over their targets in order, and flushes each folder once.
// A target whose bytes lie in a file already is a hard link of it where one
// can be made.
template <class Target, class Fill>
std::expected<std::vector<FileIdentity>, std::string> replace_through_temporaries(
    std::span<const Target> targets, Fill fill, const std::function<void()>& while_flushing = {}) {
  std::vector<std::unique_ptr<Temporary>> temporaries(targets.size());
  const auto write = [&](std::size_t i) -> int {
    const auto& target = targets[i];
    auto& tmp = *(temporaries[i] = std::make_unique<Temporary>(target.path));
    if (const int err = fill_temporary(tmp, static_cast<mode_t>(target.mode), [&](int fd) { return fill(fd, target); }); err != 0)
      return err;
    start_writeback(tmp.fd());
    return 0;
  };
  const auto links = [&](std::size_t i) {
    const auto& other = targets[i].same_as_write;
    return targets[i].same_as_file || (other && *other != i && *other < targets.size());
  };
  // Bytes first, so that a target linking another's temporary finds it filled.
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (!links(i))
      if (const int err = write(i); err != 0) return std::unexpected(errno_text(err));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!links(i)) continue;
    const auto& target = targets[i];
    const auto mode = static_cast<mode_t>(target.mode);
    if (target.same_as_file) {
      const auto& file = *target.same_as_file;
      temporaries[i] = Temporary::link_of(target.path, file.path.string(), file.identity, file.flushed, mode);
    } else if (const auto& other = temporaries[*target.same_as_write]; other && other->written()) {
      struct stat st {};
      // Flushed with the other target before any rename.
      if (::fstat(other->fd(), &st) == 0)
        temporaries[i] = Temporary::link_of(target.path, other->name(), identity_of(st), true, mode);
    }
    if (!temporaries[i])
      if (const int err = write(i); err != 0) return std::unexpected(errno_text(err));
  }
  // Rename only after every flush: a crash before a rename must leave that
  // file whole, and a failure here leaves every target as it was.
  const auto flush_all = [&]() -> int {
    for (auto& tmp : temporaries)
      if (const int err = tmp->flush(); err != 0) return err;
    return 0;
  };
  int flushed = 0;
  if (while_flushing) {
    run_side_by_side(2, [&](std::size_t run) {
      if (run == 0)
        flushed = flush_all();
      else
        while_flushing();
    });
  } else {
    flushed = flush_all();
  }
  if (flushed != 0) return std::unexpected(errno_text(flushed));
  ReplacedFiles replaced;
  for (const auto& target : targets) replaced.hold(target.path);
  // A link at a target is replaced itself, never written through. A rename
  // that fails leaves its target and the later ones as they were (a
  // best-effort one only its own); the temporaries not renamed go with
  // `temporaries`.
  std::vector<bool> renamed(targets.size(), false);
  std::vector<std::filesystem::path> synced;
  const auto sync_renamed = [&](bool best_effort) -> int {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!renamed[i] || targets[i].best_effort != best_effort) continue;
      const auto parent = targets[i].path.parent_path();
      if (std::find(synced.begin(), synced.end(), parent) != synced.end()) continue;
      if (const int err = sync_folder_of(targets[i].path); err != 0) return err;
      synced.push_back(parent);
    }
    return 0;
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].best_effort) continue;
    if (const int err = temporaries[i]->rename_to(targets[i].path); err != 0) {
      return std::unexpected(rename_failure_text(err, targets[i].path));
    }
    renamed[i] = true;
  }
  if (const int err = sync_renamed(false); err != 0) return std::unexpected(errno_text(err));
  // The best-effort writes only once the others stand for good: a failure
  // before that leaves them as they were.
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i].best_effort) renamed[i] = temporaries[i]->rename_to(targets[i].path) == 0;
  synced.clear();
  (void)sync_renamed(true);
  remove_left_temporaries();
  std::vector<FileIdentity> identities;
  identities.reserve(temporaries.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    identities.push_back(renamed[i] ? temporaries[i]->identity() : FileIdentity{});
  return identities;
}

struct CopyTarget {
  const std::filesystem::path& path;
  mode_t mode;
  std::optional<SameBytesFile> same_as_file;
  std::optional<std::size_t> same_as_write;
  bool best_effort = false;
};

}  // namespace

void remove_files(std::span<const std::filesystem::path> paths) {
  ReplacedFiles removed;
  for (const auto& path : paths) {
    removed.hold(path);
    (void)::unlink(path.c_str());
  }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   std::filesystem::perms mode) {
  const AtomicWrite write{path, bytes, mode};
  if (auto written = write_files_atomic(std::span(&write, 1)); !written) return std::unexpected(written.error());
  return {};
}

std::expected<std::vector<FileIdentity>, std::string> write_files_atomic(std::span<const AtomicWrite> writes,
                                                                         const std::function<void()>& while_flushing) {
  return replace_through_temporaries(
      writes,
      [](int fd, const AtomicWrite& w) {
        const bool written =
            w.pieces.empty() ? write_all_flushing_early(fd, w.bytes) : write_pieces_flushing_early(fd, w.pieces);
        return written ? 0 : errno;
      },
      while_flushing);
}

namespace {

// The flush of a staged file, run on a kept thread while other work of the
// change goes on. Its owner decides what remains: it flushes the file itself
// when the kept thread has not begun yet, waits for a flush under way
// before putting the file in place, and drops the bytes without waiting:
// their name goes at once, and the flush under way closes the file last.
struct StagedFlush {
  enum class Step { Waiting, Flushing, Done, Dropped };
  std::mutex mutex;
  std::condition_variable done;
  Step step = Step::Waiting;
  int result = 0;  // of the flush, 0 or an errno, once Done
  std::unique_ptr<Temporary> temporary;

  // On the kept thread. Once Dropped, only the descriptor is touched here
  // (a staged temporary is a written file, whose flush reads nothing else).
  static void run(const std::shared_ptr<StagedFlush>& flush) {
    {
      std::lock_guard lock(flush->mutex);
      if (flush->step != Step::Waiting) return;
      flush->step = Step::Flushing;
    }
    const int result = flush->temporary->flush();
    {
      std::lock_guard lock(flush->mutex);
      if (flush->step == Step::Dropped) return;
      flush->result = result;
      flush->step = Step::Done;
    }
    flush->done.notify_all();
  }

  // The flush's result; the temporary is the owner's alone from here on.
  int finish() {
    std::unique_lock lock(mutex);
    if (step == Step::Waiting) {
      step = Step::Flushing;
      lock.unlock();
      const int flushed = temporary->flush();
      lock.lock();
      result = flushed;
      step = Step::Done;
    }
    done.wait(lock, [this] { return step == Step::Done; });
    return result;
  }

  void drop() {
    std::unique_lock lock(mutex);
    if (step == Step::Flushing) {
      step = Step::Dropped;
      const std::string name = temporary->release_name();
      lock.unlock();
      if (!name.empty()) discard_temporary(name);
      return;
    }
    // Not begun (it never will now) or done: the file goes here.
    step = Step::Dropped;
    lock.unlock();
    temporary.reset();
  }
};

}  // namespace

struct StagedFile::Impl {
  std::filesystem::path target;
  std::shared_ptr<StagedFlush> flush;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (flush) flush->drop();
  }
};

StagedFile::StagedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
StagedFile::~StagedFile() = default;

std::expected<StagedFile, std::string> StagedFile::write(const std::filesystem::path& path, std::string_view bytes,
                                                         std::filesystem::perms mode) {
  auto flush = std::make_shared<StagedFlush>();
  flush->temporary = std::make_unique<Temporary>(path);
  auto& tmp = *flush->temporary;
  const auto fill = [&](int fd) { return write_all_flushing_early(fd, bytes) ? 0 : errno; };
  if (const int err = fill_temporary(tmp, static_cast<mode_t>(mode), fill); err != 0) return std::unexpected(errno_text(err));
  // A large file's flush takes as long as the work that goes on meanwhile,
  // longer on a slow disk: it runs on a kept thread, and only putting the
  // file in place waits for it (or runs it, when no thread has yet).
  (void)post_to_kept_threads([flush] { StagedFlush::run(flush); });
  auto impl = std::make_unique<Impl>();
  impl->target = path;
  impl->flush = std::move(flush);
  return StagedFile(std::move(impl));
}

std::expected<void, std::string> StagedFile::put_in_place() {
  if (!impl_ || !impl_->flush || !impl_->flush->temporary)
    return std::unexpected(std::string("no staged bytes to put in place"));
  auto& temporary = impl_->flush->temporary;
  if (const int err = impl_->flush->finish(); err != 0) {
    temporary.reset();
    return std::unexpected(errno_text(err));
  }
  const auto& target = impl_->target;
  {
    ReplacedFiles replaced;
    replaced.hold(target);
    if (const int err = temporary->rename_to(target); err != 0) {
      temporary.reset();
      return std::unexpected(rename_failure_text(err, target));
    }
    temporary.reset();
  }
  if (const int err = sync_folder_of(target); err != 0) return std::unexpected(errno_text(err));
  remove_left_temporaries();
  return {};
}

std::expected<void, std::string> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const CopyTarget target{to, static_cast<mode_t>(st.st_mode & 07777), std::nullopt, std::nullopt};
  auto copied = replace_through_temporaries(std::span(&target, 1), [&source](int fd, const CopyTarget&) {
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      if (!write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return errno;
    }
  });
  if (!copied) return std::unexpected(copied.error());
  return {};
}

namespace {

// g++ 12 follows the move of the read string into the result down the
// path of a string held in its own small buffer, and warns of that copy's
// bounds: the reserve below has ruled that path out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

// Reads the open regular file `fd` whose status is `st`.
std::expected<std::string, std::string> read_open_file(const Fd& fd, const struct stat& st, std::uintmax_t max_bytes) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  // Sized without filling: the read overwrites every byte it keeps, and
  // zeroing a large store first costs a pass over memory for nothing.
  const auto expected_size = static_cast<std::size_t>(st.st_size);
  out.reserve(expected_size + k_read_spare_bytes);
  advise_huge_pages(out.data(), expected_size);
  out.resize_and_overwrite(expected_size, [](char*, std::size_t n) { return n; });
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      // The file may have grown since fstat; read on up to the limit. A small
      // probe first: the usual answer is the end of the file, and growing a
      // large buffer only to learn that costs a copy of the whole file.
      if (out.size() >= max_bytes + 1) break;
      char probe[4096];
      ssize_t n = ::read(fd.get(), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (n == 0) break;
      const std::size_t grown = got + static_cast<std::size_t>(n);
      if (grown > max_bytes) return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
      out.resize(std::max<std::uintmax_t>(grown, std::min<std::uintmax_t>(max_bytes + 1, out.size() * 2 + 4096)));
      std::memcpy(out.data() + got, probe, static_cast<std::size_t>(n));
      got = grown;
      continue;
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
  out.resize(got);
  if (out.capacity() - out.size() < k_read_spare_bytes) out.reserve(out.size() + k_read_spare_bytes);
  return out;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::expected<std::string, std::string> read_file_limited(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the check
  // refuses it, and for regular files the flag changes nothing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  return read_open_file(fd, st, max_bytes);
}

std::expected<IdentifiedRead, std::string> read_file_identified(const std::filesystem::path& path,
                                                               std::uintmax_t max_bytes) {
  // A link at the path is read through, as read_file_limited does; the
  // identity is then the file it points at, which a link of the path itself
  // never matches.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  auto bytes = read_open_file(fd, st, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The identity from before the read: a file written while it was read has
  // another by now, so it is never taken for these bytes.
  return IdentifiedRead{std::move(*bytes), identity_of(st)};
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // EEXIST is only success when what exists is a folder (another thread
    // may have made it); a file of that name is the failure it names.
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return std::unexpected(errno_text(err));
  }
  return {};
}

}  // namespace brevanto

namespace brevanto {

std::expected<void, std::string> create_or_repair_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // A link is not ours to change, nor a folder another user owns.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), S_IRWXU) != 0) return std::unexpected(errno_text(errno));
  return {};
}

bool is_regular_file_itself(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::string read_whole_text(const std::filesystem::path& path) {
  // Read with the system's calls, not a stream: a stream's buffer throws when
  // a read fails, and a file under /proc fails to read once its process is
  // gone (ESRCH), which a process that ends between the open and the read
  // makes a race of.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

FileBefore FileBefore::of(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  FileBefore before;
  before.path_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) before.was_ = Was::Missing;
    return before;
  }
  if (auto bytes = read_file_limited(path, max_bytes)) {
    before.bytes_ = std::move(*bytes);
    before.was_ = Was::Bytes;
  }
  return before;
}

std::expected<void, std::string> FileBefore::restore() const {
  switch (was_) {
    case Was::Missing: {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    }
    case Was::Bytes:
      return write_file_atomic(path_, bytes_);
    case Was::Unknown:
      break;
  }
  return std::unexpected(std::string("what the file held before is not known"));
}

}  // namespace brevanto
