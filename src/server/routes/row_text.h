#pragma once
// Result rows written straight into JSON text, byte for byte as
// write_json(row_to_json_object(row, diner)) writes them (routes/row_json.h
// has the rules), without building a Json value per row. For views with many
// rows: the key order of a statement's columns is worked out once, and each
// value goes from SQLite's column into the text.
//
// A view that adds members of its own to a row object (children arrays,
// sums) names them as extra keys: they take their place in the byte order of
// the keys, and an extra key replaces a column of the same key, as a member
// set after the conversion does.
//
//   RowTextPlan plan(stmt, {"extras", "subTotal"});
//   while (*stmt.step())
//     plan.append(out, stmt, DinerText::refuse, [&](std::size_t extra, std::string& text) {
//       if (extra == 0) text += children_of(...); else append_json_float(text, sum);
//     });
//
// A failure (only a diner column under DinerText::refuse) leaves `out` as it
// was before the call.
#include "common/db.h"
#include "common/json.h"
#include "server/routes/row_json.h"

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavolin::server {

namespace row_text_detail {
struct NoExtras {
  void operator()(std::size_t, std::string&) const {}
};
inline constexpr NoExtras kNoExtras{};
}  // namespace row_text_detail

class RowTextPlan {
 public:
  RowTextPlan() = default;
  RowTextPlan(const std::vector<std::string>& column_names,
              std::initializer_list<std::string_view> extra_keys = {});
  // The plan of `stmt`'s result columns.
  explicit RowTextPlan(const Statement& stmt, std::initializer_list<std::string_view> extra_keys = {});

  std::size_t column_count() const { return column_count_; }

  // Appends the object of `stmt`'s current row (the plan must be `stmt`'s).
  // `write_extra(i, out)` appends the value of extra key i.
  template <class WriteExtra>
  std::expected<void, std::string> append(std::string& out, const Statement& stmt, DinerText diner,
                                          WriteExtra&& write_extra) const {
    return append_object(out, &stmt, nullptr, diner, write_extra);
  }
  std::expected<void, std::string> append(std::string& out, const Statement& stmt,
                                          DinerText diner = DinerText::refuse) const {
    return append_object(out, &stmt, nullptr, diner, row_text_detail::kNoExtras);
  }
  // The same for a row read earlier with the same columns.
  template <class WriteExtra>
  std::expected<void, std::string> append(std::string& out, const Row& row, DinerText diner,
                                          WriteExtra&& write_extra) const {
    return append_object(out, nullptr, &row, diner, write_extra);
  }
  std::expected<void, std::string> append(std::string& out, const Row& row,
                                          DinerText diner = DinerText::refuse) const {
    return append_object(out, nullptr, &row, diner, row_text_detail::kNoExtras);
  }

 private:
  enum class Kind { general, flag, diner, extra };
  struct Member {
    std::string prefix;  // `"key":`
    Kind kind = Kind::general;
    std::size_t index = 0;  // the column, or the extra key
  };
  struct DinerColumn {
    std::size_t column = 0;
    std::string name;
  };
  // A reference to the caller's functor without a template below this line.
  struct ExtraWriter {
    void* target;
    void (*call)(void*, std::size_t, std::string&);
  };

  template <class WriteExtra>
  std::expected<void, std::string> append_object(std::string& out, const Statement* stmt,
                                                 const Row* row, DinerText diner,
                                                 WriteExtra& write_extra) const {
    using Target = std::remove_reference_t<WriteExtra>;
    ExtraWriter writer{const_cast<void*>(static_cast<const void*>(&write_extra)),
                       [](void* target, std::size_t i, std::string& text) {
                         (*static_cast<Target*>(target))(i, text);
                       }};
    return write(out, stmt, row, diner, writer);
  }
  std::expected<void, std::string> write(std::string& out, const Statement* stmt, const Row* row,
                                         DinerText diner, const ExtraWriter& extra) const;

  std::vector<Member> members_;       // in the byte order of their keys
  std::vector<DinerColumn> diners_;   // every diner column, in column order
  std::size_t column_count_ = 0;
};

// Runs `sql` with `params` on `conn` and appends the JSON array of its rows,
// the text of query_json_objects. A failure leaves `out` as it was.
std::expected<void, std::string> append_rows_json(std::string& out, Connection& conn,
                                                  std::string_view sql,
                                                  const std::vector<SqlValue>& params = {},
                                                  DinerText diner = DinerText::refuse);
// The same with "[]" when the statement fails because a table or column does
// not exist (is_missing_schema_error), as query_json_objects_if_present.
std::expected<void, std::string> append_rows_json_if_present(std::string& out, Connection& conn,
                                                             std::string_view sql,
                                                             const std::vector<SqlValue>& params = {},
                                                             DinerText diner = DinerText::refuse);

}  // namespace tavolin::server
