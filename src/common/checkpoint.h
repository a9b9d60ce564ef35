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
// copied, which happens in every pause of the writes. Under writes without a
// pause the log would grow on, so once it reaches sixteen times `frames` the
// first commit after one of the thread's passes runs a PASSIVE checkpoint
// itself, as SQLite's own would, with only the frames since that pass left to
// copy; past seventeen times it does so without waiting for a pass (see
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

struct sqlite3;

namespace tavolin {

class WalCheckpointer {
 public:
  // Runs one PASSIVE checkpoint and gives the number of frames of the log
  // copied now (SQLite's count; 0 when unknown). With `may_wait` false it may
  // decline (give none) when no connection can be spared now; the
  // checkpointer then asks again when a connection is freed, and after a
  // while with `may_wait` true, so that the log cannot grow without end under
  // constant load.
  using Run = std::function<std::optional<std::size_t>(bool may_wait)>;

  WalCheckpointer(std::size_t frames, Run run);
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
  // Checkpoints run by a commit that found the log past sixteen times `frames`.
  std::uint64_t catch_ups() const;

  struct State;

 private:
  // Shared with the thread (started at the first checkpoint due), which may
  // outlive this when the last owner of the pool lets go on that thread.
  std::shared_ptr<State> state_;
};

}  // namespace tavolin
