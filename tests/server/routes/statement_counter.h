/*
 * Registers a trace callback on the connection's handle and keeps the texts in the order the
 * statements start. The connection must outlive the counter, whose destructor uses the handle
 * again. SQLite holds one trace callback per connection, so a second counter would displace the
 * first.
 */
#pragma once
// Counts the statements SQLite starts on one connection, with their texts.
#include "common/db.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace tavolin::server::testing {

class StatementCounter {
 public:
  explicit StatementCounter(Connection& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // The callback holds this object's address, so a copy would record nothing.
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  std::size_t count() const { return texts_.size(); }
  const std::vector<std::string>& texts() const { return texts_; }
  void clear() { texts_.clear(); }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementCounter*>(self)->texts_.emplace_back(sql ? sql : "");
    return 0;
  }

  sqlite3* db_;
  std::vector<std::string> texts_;
};

}  // namespace tavolin::server::testing
