// A batch of 100 small inserts through exec_write_transaction (writer lock,
// blocking-pool hop, pooled connection, JSON binding) against the same inserts
// through the SQLite C API in one transaction on a connection of the same
// settings, both on a temp file.
#include "common/async_lock.h"
#include "common/db.h"
#include "common/runtime.h"
#include "shell/write_transaction.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavolin;

// Rows per batch. Both benchmarks multiply it by the iteration count, so the reported items are
// inserted rows, not transactions.
constexpr int kInserts = 100;
constexpr const char* kInsert = "INSERT INTO items(tab_id, name, quantity, unit_price) VALUES (?, ?, ?, ?)";

// Owns a new directory and deletes all of it at the end, because SQLite in WAL mode puts -wal and
// -shm files beside the database, which removing the one path would leave behind.
class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string folder = (std::filesystem::temp_directory_path() / "tavolin-bench-XXXXXX").string();
    dir_ = ::mkdtemp(folder.data());
    path_ = dir_ / name;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

constexpr const char* kSchema =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, tab_id TEXT NOT NULL, name TEXT NOT NULL, "
    "quantity INTEGER NOT NULL, unit_price REAL NOT NULL)";

// file is declared first and so destroyed last: the local pool handle is gone before the directory
// is removed. The table is not emptied between iterations and grows by 100 rows in each; SQLite
// picks the ids, so the repeated batch meets no duplicate key.
void BM_ExecWriteTransaction(benchmark::State& state) {
  TempFile file("epos.db");
  auto pool = Pool::open(file.path());
  if (!pool) return state.SkipWithError(pool.error().c_str());
  {
    auto conn = (*pool)->acquire();
    if (!conn || !(*conn)->execute(kSchema)) return state.SkipWithError("schema");
  }
  AsyncMutex lock;
  std::vector<shell::TxStatement> batch;
  for (int i = 0; i < kInserts; ++i) {
    batch.push_back({kInsert, {"tab-1", "Fish & chips " + std::to_string(i), 2, 12.5}});
  }
  for (auto _ : state) {
    // get() blocks this thread until the coroutine has finished, so one transaction is in flight
    // at a time and nothing else in this benchmark competes for the lock.
    auto done = boost::asio::co_spawn(runtime().executor(), shell::exec_write_transaction(*pool, lock, batch),
                                      boost::asio::use_future)
                    .get();
    if (!done) return state.SkipWithError(done.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BM_SqliteDirect(benchmark::State& state) {
  TempFile file("epos.db");
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 15000);
  if (!exec(db, "PRAGMA journal_mode = WAL") || !exec(db, "PRAGMA synchronous = NORMAL") ||
      !exec(db, "PRAGMA foreign_keys = ON") || !exec(db, kSchema)) {
    sqlite3_close(db);
    return state.SkipWithError("setup");
  }
  std::vector<std::string> names;
  for (int i = 0; i < kInserts; ++i) names.push_back("Fish & chips " + std::to_string(i));
  for (auto _ : state) {
    // One explicit transaction around the 100 inserts; without it each insert would commit by
    // itself.
    exec(db, "BEGIN");
    for (const std::string& name : names) {
      // Prepared per statement, as the command does for each one it is sent.
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, "tab-1", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, 2);
      sqlite3_bind_double(stmt, 4, 12.5);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert");
      sqlite3_finalize(stmt);
    }
    exec(db, "COMMIT");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kInserts);
}

// Wall-clock time, since the work runs on the runtime's threads while the benchmark thread waits;
// that thread's own CPU time would miss it.
BENCHMARK(BM_ExecWriteTransaction)->UseRealTime();
BENCHMARK(BM_SqliteDirect)->UseRealTime();

}  // namespace
