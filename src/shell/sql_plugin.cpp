#include "shell/sql_plugin.h"

#include "app_config.h"
#include "common/clock.h"
#include "common/db.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/sql_params.h"
#include "common/statement_rules.h"
#include "platform/os/file_limits.h"
#include "shell/database_files.h"
#include "shell/write_lock.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::shell {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using platform::CommandValue;

constexpr std::string_view kSqlLog = "tavolin_epos_lib::shell::sql";
constexpr std::string_view kScheme = "sqlite:";
constexpr std::size_t kMaxFileName = 255;

std::string invalid_arg(std::string_view name, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`", name, command);
}

std::string not_loaded(std::string_view db) { return fmt::format("database {} not loaded", db); }

// The file `db` names in the data folder, or why it names none.
std::expected<std::string, std::string> file_name_of(std::string_view db) {
  auto refused = [db](std::string_view why) {
    return std::unexpected(fmt::format("database {} is not a file of the data folder: {}", db, why));
  };
  if (!db.starts_with(kScheme)) return refused("it does not start with \"sqlite:\"");
  const std::string_view name = db.substr(kScheme.size());
  if (name.empty() || name.size() > kMaxFileName) return refused("the file name is empty or too long");
  if (name == "." || name == "..") return refused("it names a folder");
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return refused("a plain file name holds no '/', '\\', ':' or NUL");
  }
  // Opened as a database, one of these would be written over the live one's
  // log or lock file.
  for (std::string_view companion : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(companion)) return refused("it names a database's own log or lock file");
  }
  return std::string(name);
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Why the till ended a transaction the page had open, for the texts that
// answer the page's later statements in it.
constexpr std::string_view kHeldTooLong = "it held the database longer than a hold may last";
constexpr std::string_view kStatementStopped = "a statement in it ran past its time limit";

std::string ended_refusal(std::string_view db, std::string_view why) {
  return fmt::format(
      "The till rolled back the transaction open on {} ({}); nothing of it was stored, and its statements "
      "are refused until the page ends it with ROLLBACK",
      db, why);
}

std::string ended_commit(std::string_view db, std::string_view why) {
  return fmt::format(
      "The till rolled back the transaction open on {} ({}); nothing of it was stored, so it cannot be "
      "committed",
      db, why);
}

class SqlDatabase;
using DatabaseJob = std::function<void(SqlDatabase&, Connection&)>;

// One loaded database. Its connection is touched only by the jobs run on its
// strand, one at a time, on the run time's threads for the page's
// statements: the page's jobs in the order they were posted, but a rollback
// the watchdog asks for ahead of them all.
//
// Once the till has rolled back a transaction of the page's (the watchdog,
// or the time limit of one of its statements), the page's later writes would
// each be committed on their own, the rest of a transaction that failed. So
// the database refuses what could store any of it, with `ended_refusal`,
// until the page ends that transaction itself or starts over: its ROLLBACK
// answers as it would have, its COMMIT with `ended_commit`, and a BEGIN that
// opens a transaction starts the next one. Reads run meanwhile, outside any
// transaction: they store nothing. A second load does not end the refusal:
// a page may load the database again before each statement, the rest of the
// dead transaction's among them.
class SqlDatabase : public std::enable_shared_from_this<SqlDatabase> {
 public:
  SqlDatabase(std::string name, fs::path path, fs::path snapshot)
      : name_(std::move(name)),
        path_(std::move(path)),
        snapshot_(std::move(snapshot)),
        tills_own_(name_ == config::kPreloadedDatabase),
        strand_(boost::asio::make_strand(runtime().page_database_pool().get_executor())) {}

  const std::string& name() const { return name_; }

  // For the page's jobs, on the strand: why the till ended the transaction
  // whose statements are refused now, if it did.
  std::optional<std::string_view>& ended_why() { return ended_why_; }

  // Runs `job` with the open connection behind the jobs posted earlier; a
  // connection that cannot be opened answers `job`'s caller through
  // `failed` instead.
  void post(DatabaseJob job, std::function<void(std::string)> failed) {
    enqueue(false, [self = shared_from_this(), job = std::move(job), failed = std::move(failed)] {
      // The job answers what it throws itself; what the opening throws (a
      // failed allocation) is answered here, and the database's thread goes
      // on with the next job.
      Connection* conn = nullptr;
      try {
        conn = self->open();
      } catch (...) {
        failed(work_failure_text(std::current_exception(), "the database could not be opened"));
        return;
      }
      if (!conn) {
        failed(self->open_error_);
        return;
      }
      self->run_page_job(job, *conn);
    });
  }

  // Closes the connection once the jobs posted before have run; a
  // transaction left open on it is rolled back by SQLite.
  void close_after_queued() {
    enqueue(false, [self = shared_from_this()] {
      self->conn_.reset();
      self->ended_why_.reset();
      self->writing_since_.store(kNone);
    });
  }

  // Rolls back the transaction open on the connection when it holds the
  // database's write lock and took it before `begun_before` (any such when
  // none): the page's statement running in it is interrupted, and the
  // rollback runs before the page's jobs queued behind. A transaction that
  // has only read keeps no writer waiting and is left to the page.
  void roll_back_open_transaction(std::optional<SteadyTime> begun_before) {
    const std::int64_t since = writing_since_.load();
    if (since == kNone || (begun_before && since >= begun_before->time_since_epoch().count())) return;
    {
      std::lock_guard lock(queue_mutex_);
      // Queued before the interrupt, so that no job of the page's runs
      // between the interrupted statement and the rollback.
      urgent_.push_back([self = shared_from_this(), since] { self->end_transaction(since); });
      // A statement of that transaction: none of it is kept anyway.
      if (running_ && writing_since_.load() == since) {
        interrupted_since_ = since;
        interrupt_running_statement(running_);
      }
    }
    post_turn();
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

  // Queues `run` and posts one turn for it to the strand; each turn runs the
  // oldest urgent job if there is one, else the oldest job, so the turns and
  // the jobs stay one for one.
  void enqueue(bool urgent, std::function<void()> run) {
    {
      std::lock_guard lock(queue_mutex_);
      (urgent ? urgent_ : jobs_).push_back(std::move(run));
    }
    try {
      post_turn();
    } catch (...) {
      // No turn for it (out of memory): the job goes too, so that the turns
      // and the jobs stay one for one, and its caller hears why.
      std::lock_guard lock(queue_mutex_);
      (urgent ? urgent_ : jobs_).pop_back();
      throw;
    }
  }

  void post_turn() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->run_next(); });
  }

  void run_next() {
    std::function<void()> run;
    {
      std::lock_guard lock(queue_mutex_);
      auto& from = urgent_.empty() ? jobs_ : urgent_;
      if (from.empty()) return;
      run = std::move(from.front());
      from.pop_front();
    }
    run();
  }

  void run_page_job(const DatabaseJob& job, Connection& conn) {
    const bool was_open = !conn.in_autocommit();
    {
      std::lock_guard lock(queue_mutex_);
      running_ = conn.handle();
    }
    job(*this, conn);
    bool interrupted = false;
    {
      std::lock_guard lock(queue_mutex_);
      running_ = nullptr;
      interrupted = interrupted_since_ != kNone && interrupted_since_ == writing_since_.load();
      interrupted_since_ = kNone;
    }
    // An interrupted write takes its transaction with it in SQLite; the till
    // ended it all the same.
    if (interrupted && was_open && last_interrupted(conn)) {
      ended_why_ = kHeldTooLong;
    }
    note_transaction(conn);
  }

  // The watchdog's rollback, on the strand.
  void end_transaction(std::int64_t since) {
    const bool ended_by_interrupt = ended_why_ && conn_ && conn_->in_autocommit();
    if (!conn_ || (!ended_by_interrupt && (!conn_->holds_write_lock() || writing_since_.load() != since))) {
      return;
    }
    const auto open_for = system_clock().steady_now() - SteadyTime(SteadyTime::duration(since));
    log_warn(kSqlLog, "Rolling back the page's open transaction on {} (open {})", name_,
             format_duration_debug(open_for));
    if (!conn_->in_autocommit()) (void)conn_->execute("ROLLBACK");
    ended_why_ = kHeldTooLong;
    note_transaction(*conn_);
  }

  // Dates the write lock a transaction the page's statements left open
  // holds, as they end: from the statement that took it, which may come
  // long after a BEGIN that only read at first.
  void note_transaction(const Connection& conn) {
    if (!conn.holds_write_lock()) {
      writing_since_.store(kNone);
    } else if (writing_since_.load() == kNone) {
      writing_since_.store(system_clock().steady_now().time_since_epoch().count());
    }
  }

  Connection* open() {
    if (conn_) return &*conn_;
    // The page reaches no file outside the data folder: a link planted under
    // the name (or dangling to a file it would create) is not followed. The
    // till's own database is opened as the native pool opens it, wherever
    // its name leads.
    if (auto plain = check_plain_database_file(path_); !plain && !tills_own_) {
      open_error_ = fmt::format("database {} is not a file of the data folder: {}", name_, plain.error());
      return nullptr;
    }
    narrow_database_files(path_);
    auto opened = Connection::open(path_);
    if (!opened) {
      open_error_ = std::move(opened.error());
      return nullptr;
    }
    // The interface writes the diagnostics snapshot from its own connection.
    allow_vacuum_into(*opened, snapshot_);
    conn_.emplace(std::move(*opened));
    return &*conn_;
  }

  const std::string name_;
  const fs::path path_;
  const fs::path snapshot_;
  const bool tills_own_;  // the database the native pool serves too
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  std::optional<Connection> conn_;             // on the strand only
  std::string open_error_;                     // on the strand only
  std::optional<std::string_view> ended_why_;  // on the strand only
  // When the transaction open on `conn_` was first seen holding the
  // database's write lock (steady clock ticks), or kNone while none holds
  // it; written on the strand, read by the watchdog.
  std::atomic<std::int64_t> writing_since_{kNone};
  // The jobs waiting for a turn on the strand, the statement running there
  // (so that the watchdog can interrupt it) and the transaction it was
  // interrupted in.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> urgent_;
  sqlite3* running_ = nullptr;
  std::int64_t interrupted_since_ = kNone;
};

// The databases the page has loaded, by the name it loaded them with.
struct LoadedDatabases {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SqlDatabase>, std::less<>> by_name;
  bool preloaded = false;
};

LoadedDatabases& loaded() {
  static auto* databases = new LoadedDatabases();  // never destroyed: no code runs at exit
  return *databases;
}

std::shared_ptr<SqlDatabase> make_database(std::string name, const fs::path& data_dir,
                                           const std::string& file) {
  return std::make_shared<SqlDatabase>(std::move(name), data_dir / file, diagnostics_snapshot_path(data_dir));
}

std::shared_ptr<SqlDatabase> find_loaded(std::string_view name) {
  auto& databases = loaded();
  std::lock_guard lock(databases.mutex);
  auto found = databases.by_name.find(name);
  return found == databases.by_name.end() ? nullptr : found->second;
}

CommandResult failure(std::string text) { return std::unexpected(std::move(text)); }

// A job's answer, with anything it throws turned into a failure text, so the
// page is always answered.
template <class Job>
void answer(const std::function<void(CommandResult)>& reply, Job&& job) {
  CommandResult result;
  try {
    result = job();
  } catch (...) {
    result = failure(work_failure_text(std::current_exception(), "the statement failed"));
  }
  reply(std::move(result));
}

std::expected<std::string, std::string> db_arg(const Json& args, std::string_view command) {
  auto db = args.find("db");
  if (db == args.end() || !db->is_string()) return std::unexpected(invalid_arg("db", command));
  return db->get<std::string>();
}

std::string too_many_databases_text(std::size_t cap) {
  return fmt::format("Too many databases loaded: {} are; close one and try again", cap);
}

void load(platform::CommandCall& call, const std::expected<fs::path, std::string>& data_dir) {
  auto db = db_arg(call.args, "load");
  if (!db) return call.reply(failure(std::move(db.error())));
  auto file = file_name_of(*db);
  if (!file) return call.reply(failure(std::move(file.error())));
  if (!data_dir) return call.reply(failure("Failed to resolve app data dir: " + data_dir.error()));
  std::shared_ptr<SqlDatabase> database;
  {
    auto& databases = loaded();
    std::lock_guard lock(databases.mutex);
    // Each holds descriptors that the LAN and the till's own database need.
    static const std::size_t cap = platform::page_database_cap(platform::open_file_limit());
    if (!databases.by_name.contains(*db) && databases.by_name.size() >= cap) {
      return call.reply(failure(too_many_databases_text(cap)));
    }
    auto& slot = databases.by_name[*db];
    if (!slot) slot = make_database(*db, *data_dir, *file);
    database = slot;
  }
  auto reply = std::move(call.reply);
  auto failed = [reply, weak = std::weak_ptr<SqlDatabase>(database)](std::string error) {
    // A database that cannot be opened is not loaded; a later load tries again.
    if (auto gone = weak.lock()) {
      auto& databases = loaded();
      std::lock_guard lock(databases.mutex);
      auto found = databases.by_name.find(gone->name());
      if (found != databases.by_name.end() && found->second == gone) databases.by_name.erase(found);
    }
    reply(failure(std::move(error)));
  };
  database->post([reply, name = *db](SqlDatabase&, Connection&) { reply(CommandValue(Json(name))); },
                 std::move(failed));
}

void run_statement(bool select, platform::CommandCall& call) {
  const std::string_view command = select ? "select" : "execute";
  auto db = db_arg(call.args, command);
  if (!db) return call.reply(failure(std::move(db.error())));
  auto database = find_loaded(*db);
  if (!database) return call.reply(failure(not_loaded(*db)));
  auto query = call.args.find("query");
  if (query == call.args.end() || !query->is_string())
    return call.reply(failure(invalid_arg("query", command)));
  std::vector<Json> values;
  if (auto given = call.args.find("values"); given != call.args.end() && !given->is_null()) {
    if (!given->is_array()) return call.reply(failure(invalid_arg("values", command)));
    values = given->get<std::vector<Json>>();
  }
  auto reply = std::move(call.reply);
  auto job = [select, reply, sql = query->get<std::string>(), values = std::move(values)](
                 SqlDatabase& database, Connection& conn) {
    answer(reply, [&]() -> CommandResult {
      auto& ended = database.ended_why();
      bool starts_over = false;
      if (ended) {
        const std::string_view why = *ended;
        switch (statement_effect(conn, sql)) {
          case StatementEffect::reads: break;
          case StatementEffect::begin: starts_over = true; break;
          case StatementEffect::rollback:
            ended.reset();
            if (select) return CommandValue(Json::array());
            return CommandValue(Json::array({0, conn.last_insert_rowid()}));
          case StatementEffect::commit: ended.reset(); return failure(ended_commit(database.name(), why));
          case StatementEffect::other: return failure(ended_refusal(database.name(), why));
        }
      }
      const bool was_open = !conn.in_autocommit();
      // A statement stopped by its time limit takes the page's transaction
      // with it, so that nothing it began keeps the database's write lock.
      auto failed = [&](StatementFailure stopped) {
        if (stopped.kind == StatementFailureKind::time_limit) {
          if (!conn.in_autocommit()) (void)conn.execute("ROLLBACK");
          if (was_open) ended = kStatementStopped;
        }
        return failure(std::move(stopped.text));
      };
      auto answered = [&](Json value) -> CommandResult {
        // The page's next transaction is open: what follows is its own.
        if (starts_over && !conn.in_autocommit()) ended.reset();
        return CommandValue(std::move(value));
      };
      if (select) {
        auto rows = select_json_rows(conn, sql, values);
        if (!rows) return failed(std::move(rows.error()));
        return answered(std::move(*rows));
      }
      auto changed = execute_json_statement(conn, sql, values);
      if (!changed) return failed(std::move(changed.error()));
      return answered(Json::array({*changed, conn.last_insert_rowid()}));
    });
  };
  database->post(std::move(job), [reply](std::string error) { reply(failure(std::move(error))); });
}

void close(platform::CommandCall& call) {
  std::vector<std::shared_ptr<SqlDatabase>> closing;
  {
    auto& databases = loaded();
    std::lock_guard lock(databases.mutex);
    if (auto db = call.args.find("db"); db != call.args.end() && !db->is_null()) {
      if (!db->is_string()) return call.reply(failure(invalid_arg("db", "close")));
      auto found = databases.by_name.find(db->get<std::string>());
      if (found == databases.by_name.end()) return call.reply(failure(not_loaded(db->get<std::string>())));
      closing.push_back(std::move(found->second));
      databases.by_name.erase(found);
    } else {
      for (auto& [name, database] : databases.by_name) closing.push_back(std::move(database));
      databases.by_name.clear();
    }
  }
  for (const auto& database : closing) database->close_after_queued();
  call.reply(CommandValue(Json(true)));
}

}  // namespace

void roll_back_page_transactions(std::optional<std::chrono::steady_clock::time_point> begun_before) {
  std::vector<std::shared_ptr<SqlDatabase>> databases;
  {
    auto& all = loaded();
    std::lock_guard lock(all.mutex);
    for (const auto& [name, database] : all.by_name) databases.push_back(database);
  }
  for (const auto& database : databases) database->roll_back_open_transaction(begun_before);
}

void preload_sql_databases(const fs::path& data_dir) {
  std::shared_ptr<SqlDatabase> database;
  {
    auto& databases = loaded();
    std::lock_guard lock(databases.mutex);
    if (databases.preloaded) return;
    databases.preloaded = true;
    const std::string name(config::kPreloadedDatabase);
    auto& slot = databases.by_name[name];
    if (!slot) slot = make_database(name, data_dir, name.substr(kScheme.size()));
    database = slot;
  }
  // Kept loaded when it cannot be opened now: each statement tries again.
  database->post([](SqlDatabase&, Connection&) {},
                 [](std::string error) {
                   log_warn(kSqlLog, "Failed to open {}: {}", config::kPreloadedDatabase, error);
                 });
}

bool serve_sql_command(std::string_view command, platform::CommandCall& call,
                       const std::expected<fs::path, std::string>& data_dir) {
  if (command == "load") {
    load(call, data_dir);
  } else if (command == "execute" || command == "select") {
    run_statement(command == "select", call);
  } else if (command == "close") {
    close(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavolin::shell
