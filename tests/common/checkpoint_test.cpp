#include "common/checkpoint.h"
#include "common/db.h"

#include "support/async_test.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavolin {
namespace {

using testing::TempDir;

constexpr std::uintmax_t kPage = 4096;
constexpr std::uintmax_t kFrame = kPage + 24;  // a page and its frame header

// A table whose every row fills a page of its own, so that each commit adds
// at least two frames to the log (the row's page and the table's root).
constexpr std::string_view kTableSql = "CREATE TABLE IF NOT EXISTS t (n INTEGER PRIMARY KEY, b BLOB)";
constexpr std::string_view kInsertSql = "INSERT INTO t (n, b) VALUES (?, zeroblob(3000))";

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

std::filesystem::path wal_of(const std::filesystem::path& db) { return db.string() + "-wal"; }

// A failed insert fails only its own assertion, so every loop of inserts
// until the log reaches a length has a bound of its own as well: one that
// never got there (a full disk, a log that restarted) must end, not fill the
// disk.
void insert(Connection& conn, std::int64_t n) {
  auto done = conn.execute(kInsertSql, {n});
  ASSERT_TRUE(done) << done.error();
}

// The log's frames and how many of them are copied, as the log's index says,
// without copying any.
struct LogState {
  int frames = -1;
  int copied = -1;
};
LogState log_state(Connection& conn) {
  LogState state;
  sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_NOOP, &state.frames, &state.copied);
  return state;
}

std::int64_t rows_in(Connection& conn) {
  return conn.query("SELECT COUNT(*) FROM t").value()[0].get_int(0).value();
}

// The thread's work is the test's to decide: here it copies nothing (or
// finds no connection at all) and counts the calls and their threads.
struct Recorder {
  bool declines = false;
  std::mutex mutex;
  std::vector<std::thread::id> calls;
  WalCheckpointer::Run run() {
    return [this](bool, const std::function<void()>& copying) -> std::optional<std::size_t> {
      std::lock_guard lock(mutex);
      calls.push_back(std::this_thread::get_id());
      if (declines) return std::nullopt;
      copying();
      return 0;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

TEST(WalCheckpointer, CommitsOnlyReportTheLogAndTheThreadIsAskedPastTheThreshold) {
  TempDir dir;
  auto conn = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(conn.execute(kTableSql));
  ASSERT_TRUE(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::uintmax_t file_before = size_of(dir / "epos.db");
  Recorder recorder;
  WalCheckpointer checkpointer(1200, recorder.run());
  checkpointer.watch(conn.handle());

  // Past SQLite's own threshold of 1,000 frames, below ours.
  std::int64_t n = 0;
  while (size_of(wal_of(dir / "epos.db")) < 1100 * kFrame && n < 5000) insert(conn, n++);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(size_of(dir / "epos.db"), file_before) << "a commit copied the log into the file";

  while (size_of(wal_of(dir / "epos.db")) < 1250 * kFrame && n < 5000) insert(conn, n++);
  ASSERT_TRUE(testing::eventually([&] { return recorder.count() > 0; }));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_NE(recorder.calls.front(), std::this_thread::get_id());
  }
  EXPECT_EQ(size_of(dir / "epos.db"), file_before);
  EXPECT_EQ(checkpointer.catch_ups(), 0u);
  EXPECT_TRUE(testing::eventually([&] { return checkpointer.checkpoints() == recorder.count(); }));
}

TEST(WalCheckpointer, ACommitCatchesUpWhenTheLogOutgrowsItsCap) {
  TempDir dir;
  auto conn = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(conn.execute(kTableSql));
  // A thread that never finds a connection: only the commits' catch-up
  // keeps the log from growing.
  Recorder recorder;
  recorder.declines = true;
  WalCheckpointer checkpointer(10, recorder.run());
  checkpointer.watch(conn.handle());
  for (std::int64_t n = 0; n < 2000; ++n) insert(conn, n);
  EXPECT_GT(checkpointer.catch_ups(), 0u);
  // The cap and the last commit's frames: with no reader, the write after
  // the catch-up restarts the log.
  EXPECT_LE(size_of(wal_of(dir / "epos.db")), (WalCheckpointer::kCapTimesFrames * 10 + 8) * kFrame + 32);
  EXPECT_EQ(rows_in(conn), 2000);
}

// A reader on another connection, its statement stepped once: in the log from
// then until it ends.
struct Reader {
  explicit Reader(const std::filesystem::path& path) : conn(Connection::open(path).value()) {}
  void begin() {
    statement.emplace(conn.prepare("SELECT n FROM t").value());
    ASSERT_TRUE(statement->step().value());
  }
  void end() { statement.reset(); }
  Connection conn;
  std::optional<Statement> statement;
};

constexpr std::size_t kSmallThreshold = 10;
constexpr std::size_t kSmallCap = WalCheckpointer::kCapTimesFrames * kSmallThreshold;

TEST(WalCheckpointer, ACatchUpWaitsForAReaderInTheLogAndTheNextWriteRestartsIt) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  Reader reader(dir / "epos.db");
  // The reader ends while the catch-up waits for it.
  int waits = 0;
  Recorder recorder;
  recorder.declines = true;  // the thread copies nothing: the catch-up copies it all
  WalCheckpointer checkpointer(kSmallThreshold, recorder.run(), [&] {
    ++waits;
    reader.end();
  });
  checkpointer.watch(writer.handle());

  std::int64_t n = 0;
  while (log_state(writer).frames < static_cast<int>(kSmallCap) - 20 && n < 5000) insert(writer, n++);
  reader.begin();
  while (checkpointer.catch_ups() == 0 && n < 5000) insert(writer, n++);
  ASSERT_EQ(checkpointer.catch_ups(), 1u);
  EXPECT_GT(waits, 0) << "the catch-up found no reader in the log";
  const LogState caught_up = log_state(writer);
  EXPECT_EQ(caught_up.copied, caught_up.frames);

  insert(writer, n++);
  EXPECT_LE(log_state(writer).frames, 8) << "the log did not restart";
  EXPECT_EQ(checkpointer.catch_ups(), 1u);
  // The writer's own busy handling is back.
  EXPECT_EQ(writer.query("PRAGMA busy_timeout").value()[0].get_int(0).value(), 15000);
  EXPECT_EQ(rows_in(writer), n);
  EXPECT_EQ(rows_in(reader.conn), n);
}

TEST(WalCheckpointer, ACatchUpGivesUpOnAReaderThatStaysAndTriesAgainAThresholdLater) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  Reader reader(dir / "epos.db");
  std::uint64_t waits = 0;
  Recorder recorder;
  recorder.declines = true;
  WalCheckpointer checkpointer(kSmallThreshold, recorder.run(), [&] {
    ++waits;
    std::this_thread::yield();
  });
  checkpointer.watch(writer.handle());

  std::int64_t n = 0;
  insert(writer, n++);
  reader.begin();  // never ends while the log grows past the cap
  while (checkpointer.catch_ups() < 3 && n < 5000) insert(writer, n++);
  ASSERT_EQ(checkpointer.catch_ups(), 3u) << "the writer stopped trying";
  EXPECT_GT(waits, 0u);
  // Not again at every commit: a whole threshold between two tries.
  const int frames = log_state(writer).frames;
  EXPECT_GE(frames, static_cast<int>(kSmallCap + 2 * kSmallThreshold));
  EXPECT_EQ(rows_in(writer), n);

  // Once the reader is gone, a later catch-up restarts the log.
  reader.end();
  const std::int64_t before = n;
  while (log_state(writer).frames >= frames && n < before + 100) insert(writer, n++);
  EXPECT_LT(log_state(writer).frames, frames) << "the log never restarted";
  EXPECT_GE(checkpointer.catch_ups(), 4u);
  EXPECT_EQ(writer.query("PRAGMA busy_timeout").value()[0].get_int(0).value(), 15000);
  EXPECT_EQ(rows_in(writer), n);
}

// After a pause of the writes the thread copies what no pass was due for,
// so that the next write restarts the log.
TEST(WalCheckpointer, APauseOfTheWritesLeavesTheLogAllCopiedForTheNextWriteToRestart) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  auto copier = Connection::open(dir / "epos.db").value();
  std::atomic<int> passes{0};
  WalCheckpointer checkpointer(
      100, [&](bool, const std::function<void()>& copying) -> std::optional<std::size_t> {
        copying();
        int copied = 0;
        sqlite3_wal_checkpoint_v2(copier.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
        ++passes;
        return static_cast<std::size_t>(std::max(copied, 0));
      });
  checkpointer.watch(writer.handle());

  // A reader holds the first pass back from the last frames, so the write
  // after it cannot restart the log; what it leaves is less than a pass is
  // asked for.
  Reader reader(dir / "epos.db");
  std::int64_t n = 0;
  while (log_state(writer).frames < 95 && n < 1000) insert(writer, n++);
  reader.begin();
  while (log_state(writer).frames < 100 && n < 1000) insert(writer, n++);
  ASSERT_TRUE(testing::eventually([&] { return passes.load() == 1; }));
  reader.end();
  insert(writer, n++);
  const LogState paused = log_state(writer);
  ASSERT_GT(paused.copied, 0);
  ASSERT_LT(paused.copied, paused.frames);

  ASSERT_TRUE(testing::eventually([&] {
    const LogState now = log_state(writer);
    return now.copied == now.frames;
  })) << "nothing copied in the pause";
  // The pass counts itself only after its copy is seen.
  EXPECT_TRUE(testing::eventually([&] { return passes.load() == 2; })) << passes.load();
  insert(writer, n++);
  EXPECT_LE(log_state(writer).frames, 8) << "the log did not restart";
  EXPECT_EQ(rows_in(writer), n);
}

// A pass of the thread held open until the test lets it go: copying (as the
// pool's pass is once it holds a connection) or still waiting for one.
struct HeldPass {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_pass = false;
  bool released = false;

  WalCheckpointer::Run run(bool copies) {
    return [this, copies](bool, const std::function<void()>& copying) -> std::optional<std::size_t> {
      if (copies) copying();
      std::unique_lock lock(mutex);
      in_pass = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return 0;
    };
  }
  bool wait_until_in_pass() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_pass; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A pass of the thread runs while commits pass the cap: none catches up
// beside it (its sync would be waited for inside the writer's turn); the
// first commit after it does.
TEST(WalCheckpointer, NoCommitCatchesUpWhileAPassIsUnderWay) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  HeldPass pass;
  WalCheckpointer checkpointer(kSmallThreshold, pass.run(/*copies=*/true));
  checkpointer.watch(writer.handle());

  std::int64_t n = 0;
  while (log_state(writer).frames < static_cast<int>(kSmallThreshold) && n < 1000) insert(writer, n++);
  ASSERT_TRUE(pass.wait_until_in_pass());
  // Bounded: a catch-up would restart the log before it reached this.
  while (log_state(writer).frames < static_cast<int>(kSmallCap + 3 * kSmallThreshold) && n < 5000) {
    insert(writer, n++);
  }
  EXPECT_EQ(checkpointer.catch_ups(), 0u) << "a commit caught up beside the pass";

  pass.release();
  ASSERT_TRUE(testing::eventually([&] { return checkpointer.checkpoints() >= 1; }));
  const std::int64_t before = n;
  while (checkpointer.catch_ups() == 0 && n < before + 1000) insert(writer, n++);
  ASSERT_EQ(checkpointer.catch_ups(), 1u);
  insert(writer, n++);
  EXPECT_LE(log_state(writer).frames, 8) << "the log did not restart";
  EXPECT_EQ(rows_in(writer), n);
}

// A pass that still waits in line for a connection (every one of a busy
// pool is taken) copies nothing yet: a commit past the cap catches up all
// the same, rather than let the log grow for as long as the pool is busy.
TEST(WalCheckpointer, APassWaitingForAConnectionHoldsNoCatchUpBack) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  HeldPass pass;
  WalCheckpointer checkpointer(kSmallThreshold, pass.run(/*copies=*/false));
  checkpointer.watch(writer.handle());

  std::int64_t n = 0;
  while (log_state(writer).frames < static_cast<int>(kSmallThreshold) && n < 1000) insert(writer, n++);
  ASSERT_TRUE(pass.wait_until_in_pass());
  while (checkpointer.catch_ups() == 0 && n < 5000) insert(writer, n++);
  EXPECT_EQ(checkpointer.catch_ups(), 1u) << "no commit caught up while the pass waited";
  insert(writer, n++);
  EXPECT_LE(log_state(writer).frames, 8) << "the log did not restart";
  pass.release();
  EXPECT_EQ(rows_in(writer), n);
}

// A pass that copies or syncs for long holds the catch-up back only so far:
// a few thresholds past the cap, the commit waits for the pass to end and
// catches up, so the log stays bounded however long the pass takes.
TEST(WalCheckpointer, ALongPassHoldsTheCatchUpBackOnlyAFewThresholds) {
  TempDir dir;
  auto writer = Connection::open(dir / "epos.db").value();
  ASSERT_TRUE(writer.execute(kTableSql));
  HeldPass pass;
  int waits = 0;  // the commit's pauses while it waits for the pass
  WalCheckpointer checkpointer(kSmallThreshold, pass.run(/*copies=*/true), [&] {
    ++waits;
    pass.release();
  });
  checkpointer.watch(writer.handle());

  std::int64_t n = 0;
  while (log_state(writer).frames < static_cast<int>(kSmallThreshold) && n < 1000) insert(writer, n++);
  ASSERT_TRUE(pass.wait_until_in_pass());
  int longest = 0;
  while (checkpointer.catch_ups() == 0 && n < 5000) {
    insert(writer, n++);
    longest = std::max(longest, log_state(writer).frames);
  }
  pass.release();  // should the commits never have waited
  EXPECT_EQ(checkpointer.catch_ups(), 1u);
  EXPECT_GT(waits, 0) << "the commit did not wait for the pass";
  EXPECT_GE(longest, static_cast<int>(kSmallCap + 3 * kSmallThreshold))
      << "caught up too soon beside the pass";
  EXPECT_LE(longest, static_cast<int>(kSmallCap + 5 * kSmallThreshold)) << "the pass held the log back";
  insert(writer, n++);
  EXPECT_LE(log_state(writer).frames, 8) << "the log did not restart";
  EXPECT_EQ(rows_in(writer), n);
}

// The default VFS with every sync of a main database file counted, for as
// long as it lives.
class DatabaseSyncs {
 public:
  DatabaseSyncs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "counting-syncs";
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DatabaseSyncs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  DatabaseSyncs(const DatabaseSyncs&) = delete;
  DatabaseSyncs& operator=(const DatabaseSyncs&) = delete;

  int count() const { return syncs_.load(); }
  void reset() { syncs_.store(0); }

 private:
  struct File {
    sqlite3_file base;
    DatabaseSyncs* owner;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return of(file).real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<DatabaseSyncs*>(vfs->pAppData);
    File& wrapped = of(file);
    wrapped.owner = self;
    wrapped.main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = self->real_->xOpen(self->real_, name, wrapped.real(), flags, out_flags);
    if (rc != SQLITE_OK || !wrapped.real()->pMethods) {
      wrapped.base.pMethods = nullptr;
      return rc;
    }
    std::call_once(self->methods_once_, [&] { self->fill_methods(*wrapped.real()->pMethods); });
    wrapped.base.pMethods = &self->methods_;
    return rc;
  }

  // The real methods, each called on the real file; syncs counted.
  void fill_methods(const sqlite3_io_methods& real_methods) {
    methods_ = real_methods;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (of(f).main_db) of(f).owner->syncs_.fetch_add(1);
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
      return real(f)->pMethods->xShmUnmap(real(f), remove);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::once_flag methods_once_;
  sqlite3_io_methods methods_{};
  std::atomic<int> syncs_{0};
};

// Whether a pass of the pool's thread copies the whole log or, with a reader
// holding it back, only part of it, the database file is synced once after
// its copy: SQLite syncs it only after a whole copy, and pages copied but
// unsynced would all be synced later in a catch-up, inside a writer's turn.
TEST(WalCheckpointer, APoolsPassSyncsTheDatabaseFileOnceWhateverItCopies) {
  for (const bool held_back : {false, true}) {
    SCOPED_TRACE(held_back ? "a reader holds the pass back" : "nothing holds the pass back");
    DatabaseSyncs syncs;
    TempDir dir;
    PoolOptions options;
    options.max_connections = 3;
    options.checkpoint_frames = 100;
    auto pool = Pool::open(dir / "epos.db", options).value();
    auto writer = pool->acquire().value();
    ASSERT_TRUE(writer->execute(kTableSql));
    Reader reader(dir / "epos.db");
    std::int64_t n = 0;
    while (log_state(*writer).frames < 90 && n < 1000) insert(*writer, n++);
    if (held_back) reader.begin();
    syncs.reset();
    while (log_state(*writer).frames < 100 && n < 1000) insert(*writer, n++);
    ASSERT_TRUE(testing::eventually([&] { return pool->checkpoints() == 1; }));
    const LogState after = log_state(*writer);
    ASSERT_GT(after.copied, 0);
    EXPECT_EQ(after.copied < after.frames, held_back);
    EXPECT_EQ(syncs.count(), 1);
    reader.end();
  }
}

// How many connections `try_acquire_spare` may leave the next caller.
struct SpareCase {
  std::size_t max_connections;
  std::size_t held;      // borrowed by the test
  std::size_t returned;  // of those, given back again before asking
  bool spared;
};

TEST(WalCheckpointer, APoolSparesAConnectionOnlyWhenAnotherStaysAtHand) {
  const SpareCase cases[] = {
      {1, 0, 0, false},  // the only connection
      {2, 0, 0, true},   // one idle, one can be opened
      {2, 1, 0, false},  // none idle
      {2, 2, 1, false},  // the last one idle, none to open
      {3, 2, 1, true},   // one idle, one to open
      {3, 3, 2, true},   // two idle
      {3, 3, 1, false},
  };
  for (const SpareCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_connections << " connections, " << c.held << " held, "
                                      << c.returned << " returned");
    TempDir dir;
    PoolOptions options;
    options.max_connections = c.max_connections;
    auto pool = Pool::open(dir / "epos.db", options).value();
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < c.held; ++i) held.push_back(pool->acquire().value());
    for (std::size_t i = 0; i < c.returned; ++i) held.pop_back();
    auto spare = pool->try_acquire_spare();
    EXPECT_EQ(spare.has_value(), c.spared);
  }
}

TEST(WalCheckpointer, APoolKeepsItsLogBoundedUnderSteadyWritesAndReads) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 4;  // writer, reader and one to spare
  options.checkpoint_frames = 100;
  auto pool = Pool::open(dir / "epos.db", options).value();
  ASSERT_TRUE(pool->acquire().value()->execute(kTableSql));
  // Each commit's row read back on another connection, as a view after its
  // change; the pool's thread copies beside them.
  std::uintmax_t largest = 0;
  {
    auto writer = pool->acquire().value();
    auto reader = pool->acquire().value();
    for (std::int64_t n = 0; n < 3000; ++n) {
      insert(*writer, n);
      ASSERT_EQ(reader->query("SELECT n FROM t WHERE n = ?", {n}).value().size(), 1u);
      largest = std::max(largest, size_of(wal_of(dir / "epos.db")));
    }
  }
  // The writes may all be done before the thread's first pass gets a
  // connection (an optimised build writes 3,000 rows in a few milliseconds);
  // the pass is due all the same and runs once the loop lets go of its two.
  EXPECT_TRUE(testing::eventually([&] { return pool->checkpoints() > 0; })) << pool->checkpoints();
  // The cap, and what is committed while a pass of the thread runs or a
  // catch-up meets one.
  EXPECT_LE(largest, (WalCheckpointer::kCapTimesFrames + 8) * 100 * kFrame) << "the log grew on";
  auto conn = pool->acquire().value();
  EXPECT_EQ(conn->query("SELECT COUNT(*) FROM t").value()[0].get_int(0).value(), 3000);
}

// A writer in a process of its own, killed at some commit while the pool's
// thread copies the log and a reader reads beside it, after the log has been
// restarted at least once; every commit it was told about is in the file
// that a fresh connection opens, and the file is sound.
TEST(WalCheckpointer, AWriterKilledMidWayLeavesEveryCommitAndASoundFile) {
  TempDir dir;
  const auto path = dir / "epos.db";
  std::int64_t acknowledged = -1;
  for (const int kill_after : {150, 400, 900}) {
    SCOPED_TRACE(kill_after);
    ASSERT_TRUE(testing::eventually(testing::single_threaded)) << "another thread would be forked mid-lock";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      PoolOptions options;
      options.checkpoint_frames = 4;
      auto pool = Pool::open(path, options);
      if (!pool) ::_exit(2);
      auto conn = (*pool)->acquire();
      if (!conn || !(*conn)->execute(kTableSql)) ::_exit(3);
      auto last = (*conn)->query("SELECT COALESCE(MAX(n), -1) FROM t");
      if (!last) ::_exit(4);
      // Readers in the log when the commits catch up.
      std::thread([pool = *pool] {
        auto reader = pool->acquire();
        if (!reader) ::_exit(7);
        for (;;) (void)(*reader)->query("SELECT MAX(n) FROM t");
      }).detach();
      int last_frames = 0;
      std::uint64_t restarts = 0;
      for (std::int64_t n = last.value()[0].get_int(0).value() + 1;; ++n) {
        if (!(*conn)->execute(kInsertSql, {n})) ::_exit(5);
        const int frames = log_state(**conn).frames;
        if (frames < last_frames) ++restarts;
        last_frames = frames;
        const std::uint64_t sent[3] = {static_cast<std::uint64_t>(n), (*pool)->checkpoints(), restarts};
        if (::write(pipe_fds[1], sent, sizeof sent) != sizeof sent) ::_exit(6);
      }
    }
    ::close(pipe_fds[1]);
    std::uint64_t got[3] = {0, 0, 0};
    int seen = 0;
    while (seen < kill_after || got[1] == 0 || got[2] == 0) {
      ASSERT_EQ(::read(pipe_fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
      ++seen;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    acknowledged = static_cast<std::int64_t>(got[0]);

    auto conn = Connection::open(path).value();
    auto check = conn.query("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ((*check)[0].get_text(0).value(), "ok");
    auto rows = conn.query("SELECT COUNT(*), MAX(n) FROM t").value();
    const std::int64_t count = rows[0].get_int(0).value();
    const std::int64_t highest = rows[0].get_int(1).value();
    EXPECT_EQ(count, highest + 1) << "a commit in the middle is missing";
    EXPECT_GE(highest, acknowledged);
  }
}

// What a pass has read back ahead of the writer: the frames past the log's
// end, and the log's start too when the writer is about to start there again.
TEST(LogReadAhead, ReadsPastTheEndAndFromTheStartWhenTheLogIsAboutToRestart) {
  constexpr std::size_t kThreshold = 1000;
  constexpr auto kFrameBytes = static_cast<std::int64_t>(kFrame);
  constexpr std::int64_t kWindow = 2 * 1000 * kFrameBytes;
  constexpr std::int64_t kCap = 64 * 1000;  // frames at which a commit catches up
  const auto past = [](std::int64_t frames) { return LogStretch{32 + frames * kFrameBytes, kWindow}; };
  const LogStretch start{0, kWindow};
  struct Case {
    std::int64_t log_frames, copied;
    std::vector<LogStretch> expected;
  };
  const Case cases[] = {
      {0, 0, {past(0), start}},                        // an empty log is all copied
      {5000, 4000, {past(5000)}},                      // writes go on past what is copied
      {5000, 5000, {past(5000), start}},               // all copied: the next write restarts it
      {kCap - 2001, 100, {past(kCap - 2001)}},         // the catch-up still far
      {kCap - 2000, 100, {past(kCap - 2000), start}},  // within two thresholds of it
      {kCap + 3000, 100, {past(kCap + 3000), start}},  // past it: a catch-up is due
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_read_ahead(c.log_frames, c.copied, kPage, kThreshold), c.expected) << c.log_frames;
  }
  // Larger pages make larger frames.
  EXPECT_EQ(log_read_ahead(10, 0, 8192, kThreshold),
            (std::vector<LogStretch>{{32 + 10 * 8216, 2 * 1000 * 8216}}));
  // Nothing when the log's length or page size is unknown.
  EXPECT_TRUE(log_read_ahead(-1, 0, kPage, kThreshold).empty());
  EXPECT_TRUE(log_read_ahead(10, 0, 0, kThreshold).empty());
}

}  // namespace
}  // namespace tavolin
