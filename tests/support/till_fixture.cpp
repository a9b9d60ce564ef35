/*
 * Seeds and reads a till's SQLite file from outside, and wraps common exchanges with a running
 * till. Failures here become test failures that name the SQL, path or call, so a check can go on
 * after them. The path function comes before SqliteFile in a test, because SQLite makes the file
 * but not its folders. The two waiting functions poll by making ordinary bridge calls, and
 * run_cases turns replies into text so that values, errors and bytes are compared the same way.
 */
#include "support/till_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavolin::testing {

std::filesystem::path till_database_path(const std::filesystem::path& root) {
  const auto dir = root / "data" / "com.tavolin.epos";
  // Missing parents get default permissions; only the last folder is narrowed to its owner.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir / "epos.db";
}

std::string read_source_file(std::string_view relative_path) {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / relative_path, std::ios::binary);
  // A file that cannot be opened is reported and then read as empty text.
  EXPECT_TRUE(in) << relative_path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

SqliteFile::SqliteFile(const std::filesystem::path& path) {
  // SQLite normally hands back a handle even when opening fails, so its message can be read and
  // the destructor still has something to close.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
  }
  // Waits up to five seconds for a lock held by another connection, such as a running till's,
  // before giving up.
  sqlite3_busy_timeout(db_, 5000);
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

void SqliteFile::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << text << ": " << sqlite3_errmsg(db_);
  }
}

Json SqliteFile::rows(std::string_view sql) {
  Json rows = Json::array();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Json row = Json::array();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: row.push_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
        case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, i)); break;
        case SQLITE_TEXT:
          row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
          break;
        case SQLITE_BLOB: {
          const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
          // An empty BLOB comes back as a null pointer with length 0, giving an empty array,
          // distinct from NULL.
          row.push_back(std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(stmt, i)));
          break;
        }
        default: row.push_back(nullptr);
      }
    }
    rows.push_back(std::move(row));
  }
  // Rows read before a failing step are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return rows;
}

bool settle_server_state(TillProcess& till, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto code = till.call("get_pairing_code");
    const Json* shown = code ? std::get_if<Json>(&*code) : nullptr;
    if (shown != nullptr && !shown->is_null()) return true;
    auto url = till.call("get_local_server_url");
    // The text must match the till's wording exactly, as any other error counts as settled.
    if (url || url.error() != "Local server is starting or unavailable") return true;
    // Checked after asking, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::uint16_t lan_port(TillProcess& till, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto url = till.call("get_local_server_url");
    if (url) {
      const std::string text = std::get<Json>(*url).get<std::string>();
      // The last colon skips the scheme's own: an ending of ":8080" gives 8080.
      return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(10ms);
  }
}

Json from(std::string window, std::string url) {
  return Json{{"window", std::move(window)}, {"url", std::move(url)}};
}

std::string reply_text(const platform::CommandResult& result) {
  if (!result) return "error: " + result.error();
  if (const Json* json = std::get_if<Json>(&*result)) return json->dump();
  return "<bytes>";
}

bool stop_till(TillProcess& till) {
  auto destroyed = till.window_op("main", "destroy");
  EXPECT_TRUE(destroyed) << destroyed.error();
  auto code = till.wait_exit(10s);
  // A time-out leaves `code` empty, which also differs from 0.
  EXPECT_EQ(code, 0) << till.stderr_text();
  return code == 0;
}

void run_cases(TillProcess& till, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(till.call(c.cmd, c.args)), c.reply) << c.cmd << " " << c.args.dump();
  }
}

}  // namespace tavolin::testing
