// Whole-file reads and writes. Every file the program writes goes through
// write_file_atomic, so a crash leaves either the old file or the new one.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// Writes `bytes` to a new temporary file beside `path` (`<name>.XXXXXX.tmp`,
// unique to this write), flushes it to disk, renames it over `path` and
// flushes the folder. The file gets `mode`; the default keeps it private
// because most of what we write holds credentials. On failure the old file is
// untouched, the temporary file is gone and the error text is the system's
// description.
std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// What tells one file from another, and a file from itself after a write:
// a later step can check that the file at a path is still the one it read.
// The modification time moves with every write; a rename or a new link
// changes none of these.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` itself (a link there is not
// followed), or nothing when there is no such file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A file on disk that holds the bytes of a write already.
struct SameBytesFile {
  const std::filesystem::path& path;
  FileIdentity identity;  // as it was when its bytes were read
  bool flushed = false;   // its bytes are known to be on disk (this process wrote and flushed them)
};

// One file of write_files_atomic.
struct AtomicWrite {
  const std::filesystem::path& path;
  std::string_view bytes;
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Where the same bytes lie already: the target is then put in place as a
  // hard link of that file instead of a second copy written and flushed.
  // Either a file on disk, still the one its identity describes, or another
  // write of the same call (its index). Where no such link can be made (a
  // filesystem without hard links, a file changed since it was read, one of
  // another owner or mode) the bytes are written as usual.
  std::optional<SameBytesFile> same_as_file = std::nullopt;
  std::optional<std::size_t> same_as_write = std::nullopt;
  // A write whose rename may fail without failing the call: its target then
  // stays as it was and its temporary file is removed. Such writes are
  // renamed last, once the other targets stand and their folders are flushed
  // (a backup put in place only after the file it backs up).
  bool best_effort = false;
  // The bytes as pieces in order, where the caller holds them apart (a large
  // store's texts); `bytes` is then not read.
  std::span<const std::string_view> pieces = {};
};

// write_file_atomic for several files as one step: every temporary file is
// filled and flushed (side by side) before the first rename, the renames run
// in the order given, and each folder is flushed once after them. A failure
// before the renames leaves every target as it was; a rename that fails
// leaves its target and the later ones as they were, the earlier ones
// replaced; a folder flush that fails is the call's error, with every target
// replaced. No temporary file is left behind in any case (one the system
// would not remove goes with the next call that succeeds). After a crash each
// target is whole, old or new. Answers the identity of each file as put in
// place (nothing for a best-effort write whose rename failed), in the order
// given.
// `while_flushing`, when given, runs side by side with the flushes (the disk's
// wait, where the processor has time for other work); it must not throw.
std::expected<std::vector<FileIdentity>, std::string> write_files_atomic(
    std::span<const AtomicWrite> writes, const std::function<void()>& while_flushing = {});

// New bytes for a file, written and flushed beside it (in a temporary file of
// write_file_atomic's kind) before the step that decides whether they go in
// place: a caller can fill a large file while other work of the same change
// runs, and keep only the rename for after that work. One never put in
// place leaves nothing behind (and one a crash left goes with
// remove_stale_temporaries).
class StagedFile {
 public:
  // Writes `bytes` beside `path`, which is left as it is, and starts their
  // flush, which goes on meanwhile; the system's text on failure, with
  // nothing left behind.
  static std::expected<StagedFile, std::string> write(
      const std::filesystem::path& path, std::string_view bytes,
      std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  ~StagedFile();

  // Waits for the bytes' flush (its failure is the error, and nothing is left
  // behind), then renames the staged bytes over the file and flushes its
  // folder, as the end of write_file_atomic does, and with its errors: after a failed
  // rename the file is as it was; after a failed folder flush it is
  // replaced. Once only: a second call fails.
  std::expected<void, std::string> put_in_place();

 private:
  struct Impl;
  explicit StagedFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Removes each of `paths` that exists, as unlinking does; one that cannot be
// removed is left. A large file whose last name goes is freed on a kept
// thread afterwards: freeing its blocks would otherwise take the caller
// milliseconds.
void remove_files(std::span<const std::filesystem::path> paths);

// Deletes the temporary files that writes of `target` left behind when the
// program died between creating and renaming them. Only for a moment when no
// other write of `target` can be under way (start-up).
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for every write into `folder` (not its subfolders): each regular
// file named `<name>.XXXXXX.tmp` (six letters or digits) goes, nothing else,
// and no link or folder of such a name.
void remove_stale_temporaries_in(const std::filesystem::path& folder);

// The whole text of a file, read to its end (a small system file under
// /proc, say); empty when it cannot be opened or a read fails. It never
// throws.
std::string read_whole_text(const std::filesystem::path& path);

// A regular file itself, not a link to one; false when it cannot be looked at.
bool is_regular_file_itself(const std::filesystem::path& path);

// Room a read file's text keeps past its end: a parser that reads ahead with
// wide loads (simdjson) can then parse the text where it stands.
inline constexpr std::size_t k_read_spare_bytes = 64;

// Reads a whole file, refusing one larger than `max_bytes` (the error says so).
// The text's capacity leaves at least k_read_spare_bytes past its end.
std::expected<std::string, std::string> read_file_limited(const std::filesystem::path& path,
                                                          std::uintmax_t max_bytes);

// read_file_limited with the identity of the file it read.
struct IdentifiedRead {
  std::string bytes;
  FileIdentity identity;
};
std::expected<IdentifiedRead, std::string> read_file_identified(const std::filesystem::path& path,
                                                               std::uintmax_t max_bytes);

// Creates the folder and its parents; a folder we create gets `mode`.
std::expected<void, std::string> create_private_dirs(
    const std::filesystem::path& dir, std::filesystem::perms mode = std::filesystem::perms::owner_all);

// create_private_dirs for a folder the program owns inside its data
// directory: a folder found there with group or other access (made by hand,
// or by an older version) is brought back to 0700. The folders above it are
// never changed.
std::expected<void, std::string> create_or_repair_private_dir(const std::filesystem::path& dir);

// What a file held before a command replaced it, so that the command can
// put it back when a later step of it fails: the file's bytes, or that there
// was none. A file that cannot be read (or is larger than `max_bytes`) is
// never removed by restore.
class FileBefore {
 public:
  static FileBefore of(const std::filesystem::path& path, std::uintmax_t max_bytes);
  // Puts the file back as it was; the error text when that failed.
  std::expected<void, std::string> restore() const;

 private:
  std::filesystem::path path_;
  enum class Was { Missing, Bytes, Unknown } was_ = Was::Unknown;
  std::string bytes_;
};

// A seam for tests: fails chosen calls of the file writes above, as a full
// disk or a failing device would, so that every caller's failure road can be
// walked. Counts run across all threads; production code never arms it.
namespace file_faults {

// Unlink: the removal of a write's temporary file that was not put in place.
enum class Op { Write, Fsync, Rename, FolderFsync, Unlink };

// The `nth` call of `op` from now on (1 for the next one) fails with `err`;
// the calls after it succeed again. One fault per kind is armed at a time.
void fail_nth(Op op, int nth, int err);
// Every call of `op` from the `nth` on fails with `err` (a disk that stays full).
void fail_from(Op op, int nth, int err);
// Every call of `op` from now on waits before it goes on, until release():
// a device that answers late, held as long as a test needs.
void hold(Op op);
void release(Op op);
// The calls of `op` waiting in a hold now.
int held_calls(Op op);
// Disarms every fault and resets the counts (a hold is released).
void reset();
// The calls of `op` seen since the last reset.
int calls(Op op);
// The fault to apply to this call of `op`: 0 or an errno.
int check(Op op);

}  // namespace file_faults

}  // namespace brevanto
