#pragma once
// The database file of a till under test, seen from outside the till: made
// before it starts, read after it stops, always through SQLite's own C API so
// that a check never leans on the till's database layer.
//
//   TempDir root;
//   SqliteFile db(till_database_path(root.path()));   // creates the folders
//   db.exec(read_source_file("ui/schema.sql"));
//   TillOptions options;
//   options.reuse_root = root.path();
//   auto till = TillProcess::start(options);
//   settle_server_state(**till);
#include "common/json.h"
#include "support/till_process.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tavolin::testing {

// `<root>/data/com.tavolin.epos/epos.db`, the file a till started on `root`
// opens; its folder is made (private, as the till makes it) when missing.
std::filesystem::path till_database_path(const std::filesystem::path& root);

// A file of the source tree, e.g. "ui/schema.sql".
std::string read_source_file(std::string_view relative_path);

// One connection, opened (and the file created) on construction. A failing
// statement is reported as a test failure naming the SQL.
class SqliteFile {
 public:
  explicit SqliteFile(const std::filesystem::path& path);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // Runs one or more statements.
  void exec(std::string_view sql);
  // Every row of one statement, each a JSON array of its values: null, an
  // integer, a number, a string, or an array of byte values for a BLOB.
  Json rows(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

// Waits until the till's start-up has finished building its server state, or
// has given up on it: a pairing code is shown, or the server's address answers
// with something other than "still starting". False when neither happens in
// `timeout`.
bool settle_server_state(TillProcess& till, std::chrono::milliseconds timeout = 10s);

// The port of the till's LAN server once it serves (it starts in the
// background of the till's start), or 0 when it does not within `timeout`.
std::uint16_t lan_port(TillProcess& till, std::chrono::milliseconds timeout = 10s);

// The bridge's "sender" of a call from a page: its window and its address.
Json from(std::string window, std::string url = "tavolin://localhost/index.html");

// A reply as one comparable text: the JSON value written compactly, "error: "
// and the text for a failure, "<bytes>" for raw bytes.
std::string reply_text(const platform::CommandResult& result);

// One call and its reply in the form of `reply_text`.
struct CallCase {
  std::string cmd;
  Json args;
  std::string reply;
};

// Calls each case in order and expects its reply.
void run_cases(TillProcess& till, const std::vector<CallCase>& cases);

// Stops the till as its window would, by destroying "main"; false (with a
// test failure) when it does not end with code 0.
bool stop_till(TillProcess& till);

}  // namespace tavolin::testing
