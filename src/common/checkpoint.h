#pragma once
// Copying the write-ahead log back into the database file outside the commits.
//
// SQLite's automatic checkpoint runs inside the COMMIT that takes the log past
// 1,000 frames: that one commit copies the log into the database file and
// syncs both files while its writer still holds the write lock, so every
// change queued behind it waits milliseconds. A watched connection's commits
// only report the log's length here instead; when it reaches `frames`, a
// thread of the checkpointer's own runs a PASSIVE checkpoint, which takes no
// write lock: writers and readers go on while it copies.
//
// After the first pass the thread runs again each time a quarter of
// `frames` more is left to copy: each pass copies about 250 frames and syncs
// the two files once, four times as often as SQLite's own but beside the
// writes rather than in their way.
//
// The log starts again from its beginning at a write that finds all of it
// copied and no reader still in it. Under writes without a pause the thread's
// passes never leave it all copied, so once the log reaches `kCapTimesFrames`
// times `frames` a commit catches up itself (the first one that finds no pass
// of the thread under way): right after it, with the writer's turn still its
// own, it copies what the thread's last pass left (the frames since) and
// waits, a few milliseconds at most, for the readers still in the log, so
// that the next write restarts it. A pass of the thread that copies or
// syncs for long holds the catch-up back only until the log is a few
// thresholds past the cap; the commit that finds it so waits for the pass,
// then catches up. A reader that stays
// longer is not waited for: the log goes on and a commit tries again a whole
// `frames` later. After a pause of the writes the thread copies what is left
// of a log past `frames`, so that the next write restarts it then too (see
// checkpoint.cpp).
//
// A checkpoint stopped half-way (the process ends, the power goes) loses
// nothing: the log stays the authority for every frame until the copy has
// been synced, and the next connection to open the file reads the log again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

namespace tavolin {

// Each frame of the log is a 24-byte header and a page, so the writer's
// writes cut across the file system's blocks, and a block it writes part of
// must be in the page cache first: one the kernel reclaimed since the log
// last went past it (pages of a file left unread for a while go, on some
// machines proactively and under load too) is read from the disk inside the
// writer's turn, behind every write queued on the device. So each pass has
// the next stretch of the log read back into the cache in the background,
// ahead of the writer.
struct LogStretch {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const LogStretch&) const = default;
};
// How far ahead of the writer, in thresholds.
inline constexpr std::int64_t kReadAheadThresholds = 2;
// The stretches of the log to read ahead after a pass that found
// `log_frames` in it, `copied` of them copied, with pages of `page_size`
// bytes and a threshold of `frames`: past the log's end, and from its start
// too when the log is all copied or near the length at which a commit
// catches up, after which the writer starts again from the start.
std::vector<LogStretch> log_read_ahead(std::int64_t log_frames, std::int64_t copied, std::int64_t page_size,
                                       std::size_t frames);

class WalCheckpointer {
 public:
  // The log's length, in thresholds, at which a commit catches up.
  static constexpr std::size_t kCapTimesFrames = 64;

  // Runs one PASSIVE checkpoint and gives the number of frames of the log
  // copied now (SQLite's count; 0 when unknown). With `may_wait` false it may
  // decline (give none) when no connection can be spared now; the
  // checkpointer then asks again when a connection is freed, and after a
  // while with `may_wait` true, so that the log cannot grow without end under
  // constant load. It calls `copying` once it holds a connection, right
  // before the copy: only from then on does a commit past the cap leave the
  // catch-up to this pass, so that a pass still waiting in line for a
  // connection holds no commit back from it.
  using Run = std::function<std::optional<std::size_t>(bool may_wait, const std::function<void()>& copying)>;

  // How a catch-up waits between its tries for the readers still in the
  // log, a few milliseconds in all, or for a long pass of the thread to end;
  // none given: yield, then sleep a little.
  using Pause = std::function<void()>;

  WalCheckpointer(std::size_t frames, Run run, Pause pause = {});
  ~WalCheckpointer();  // waits for a checkpoint under way
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Turns SQLite's automatic checkpoint off on `db` and has its commits report
  // the log's length here. `db` must be closed before this goes.
  void watch(sqlite3* db);

  // A connection came free: a checkpoint that found none may try again.
  void connection_freed();

  // Checkpoints the thread has run so far.
  std::uint64_t checkpoints() const;
  // Catch-ups run by a commit that found the log past its cap, whether or
  // not the readers let the log restart.
  std::uint64_t catch_ups() const;

  struct State;

 private:
  // Shared with the thread (started at the first checkpoint due), which may
  // outlive this when the last owner of the pool lets go on that thread.
  std::shared_ptr<State> state_;
};

}  // namespace tavolin
