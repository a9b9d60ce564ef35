#pragma once
// Result rows written straight into JSON text, byte for byte as
// write_json(row_to_json_object(row, diner)) writes them (routes/core/row_objects.h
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
//
// Working out a plan costs more than writing a small row, so views take
// theirs from `row_text_plan_of`, which keeps each plan per thread for the
// statement's text and extra keys.
#include "common/db.h"
#include "common/json.h"
#include "server/routes/core/row_objects.h"

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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
  // The column names the plan was worked out from.
  const std::vector<std::string>& column_names() const { return names_; }
  // Whether `stmt`'s result columns, as compiled now, have those names.
  bool has_columns_of(const Statement& stmt) const;

  // The member key a column shows as (its camelCase key, "diner" or
  // "diners"), whatever extra keys replace.
  struct ColumnKey {
    std::string key;
    bool flag = false;   // a flag column (shown as a boolean for INTEGER and NULL)
    bool diner = false;  // a diner column
  };
  const std::vector<ColumnKey>& column_keys() const { return keys_; }

  // The column whose value the member `key` shows (the last column of that
  // key); none when no column shows it (an extra key, a diner column, no
  // such member). Views that join rows read their id columns through it.
  std::optional<int> column_of(std::string_view key) const;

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
    std::string prefix;  // `{"key":` for the first member, `,"key":` for the others
    Kind kind = Kind::general;
    std::size_t index = 0;  // the column, or the extra key
    // The prefix padded to a fixed size, when it fits, for a copy of fixed size.
    std::array<char, 32> padded{};
    bool fits = false;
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
  std::expected<void, std::string> append_object(std::string& out, const Statement* stmt, const Row* row,
                                                 DinerText diner, WriteExtra& write_extra) const {
    using Target = std::remove_reference_t<WriteExtra>;
    ExtraWriter writer{
        const_cast<void*>(static_cast<const void*>(&write_extra)),
        [](void* target, std::size_t i, std::string& text) { (*static_cast<Target*>(target))(i, text); }};
    return write(out, stmt, row, diner, writer);
  }
  std::expected<void, std::string> write(std::string& out, const Statement* stmt, const Row* row,
                                         DinerText diner, const ExtraWriter& extra) const;
  // The values of the diner columns of the statement's current row or of
  // `row` into `diners` (one per diner column); fails under DinerText::refuse
  // with the first that is refused.
  std::expected<void, std::string> parse_diners(const Statement* stmt, const Row* row, DinerText diner,
                                                Json* diners) const;
  // The object of `row`, read earlier, its diner values parsed.
  void write_read_row(std::string& out, const Row& row, const Json* diners, const ExtraWriter& extra) const;
  // The object of the statement's current row, its diner values parsed.
  void write_current_row(std::string& out, const Statement& stmt, const Json* diners,
                         const ExtraWriter& extra) const;

  std::vector<Member> members_;      // in the byte order of their keys
  std::vector<DinerColumn> diners_;  // every diner column, in column order
  std::size_t column_count_ = 0;
  std::vector<std::string> names_;
  std::vector<ColumnKey> keys_;  // one per column
};

// The plan of `stmt`'s result columns with `extra_keys`, as
// RowTextPlan(stmt, extra_keys) works it out, kept per thread by the
// statement's text and extra keys and worked out again whenever the
// statement's column names are not those it was made from (a schema change
// gives `SELECT *` other columns). Take it after the first step that gave a
// row: a statement compiled before a schema change is compiled again there.
// At most a few hundred plans are kept per thread.
std::shared_ptr<const RowTextPlan> row_text_plan_of(const Statement& stmt,
                                                    std::initializer_list<std::string_view> extra_keys = {});

// The text a column of `stmt`'s current row shows as a JSON string: its TEXT
// when that is UTF-8; none when the member shows anything else.
std::optional<std::string_view> shown_text(const Statement& stmt, int column);

// Runs `sql` with `params` on `conn` and appends the JSON array of its rows,
// the text of query_json_objects. A failure leaves `out` as it was.
std::expected<void, std::string> append_rows_json(std::string& out, Connection& conn, std::string_view sql,
                                                  const std::vector<SqlValue>& params = {},
                                                  DinerText diner = DinerText::refuse);
// The same with "[]" when the statement fails because a table or column does
// not exist (is_missing_schema_error), as query_json_objects_if_present.
std::expected<void, std::string> append_rows_json_if_present(std::string& out, Connection& conn,
                                                             std::string_view sql,
                                                             const std::vector<SqlValue>& params = {},
                                                             DinerText diner = DinerText::refuse);

// ---- Rows joined as text ------------------------------------------------------
//
// A view that nests child rows under their parents (attach_children's
// rules, row_json.h) without Json values: each statement's rows are written
// once into one text, each object with the value of its one children key
// left out (its "hole"), and kept with the texts its `id` member and its
// link member show. The parents' text is then copied around their
// children's.
//
//   auto lines = read_row_pieces(conn, kLinesSql, {tickets->id_list()}, diner, "extras", "ticketId");
//   ChildGroups lines_of(*lines);
//   for (std::size_t t = 0; t < tickets->size(); ++t)
//     tickets->append_with(out, t, lines_of.take(tickets->id(t)), [&](std::string& o, std::size_t l) {...});

class RowPieces {
 public:
  std::size_t size() const { return objects_.size(); }
  bool empty() const { return objects_.empty(); }
  // The length of all objects' text.
  std::size_t text_size() const { return text_.size(); }
  // The text object `i`'s `id` member shows; none when it shows no text.
  const std::optional<std::string>& id(std::size_t i) const { return objects_[i].id; }
  const std::optional<std::string>& link(std::size_t i) const { return objects_[i].link; }

  // The ids that are texts as one JSON array, the text of id_list_param
  // (row_json.h): "[]" when there is none.
  std::string id_list() const;

  // Appends object `i` whole (a hole stays empty: for rows read without a
  // children key).
  void append_whole(std::string& out, std::size_t i) const;
  // Appends object `i` with the array of `children` in its hole, child k
  // written by `write_child(out, k)`.
  template <class WriteChild>
  void append_with(std::string& out, std::size_t i, const std::vector<std::size_t>& children,
                   WriteChild&& write_child) const {
    const Object& object = objects_[i];
    out.append(text_, object.begin, object.hole - object.begin);
    out += '[';
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (k > 0) out += ',';
      write_child(out, children[k]);
    }
    out += ']';
    out.append(text_, object.hole, object.end - object.hole);
  }

 private:
  friend std::expected<RowPieces, std::string> read_row_pieces(Connection&, std::string_view,
                                                               const std::vector<SqlValue>&, DinerText,
                                                               std::string_view, std::string_view);
  struct Object {
    std::size_t begin = 0, hole = 0, end = 0;
    std::optional<std::string> id, link;
  };
  std::string text_;
  std::vector<Object> objects_;
};

// Runs `sql` with `params` and writes each row's object, leaving out the
// value of the extra key `hole_key` (none when empty) and keeping the texts
// of its `id` and `link_key` members (link none when `link_key` is empty).
// Fails with the database's text or the first refused diner column.
std::expected<RowPieces, std::string> read_row_pieces(Connection& conn, std::string_view sql,
                                                      const std::vector<SqlValue>& params, DinerText diner,
                                                      std::string_view hole_key, std::string_view link_key);
// The same with no rows when the statement fails because a table or column
// does not exist (is_missing_schema_error).
std::expected<RowPieces, std::string> read_row_pieces_if_present(Connection& conn, std::string_view sql,
                                                                 const std::vector<SqlValue>& params,
                                                                 DinerText diner, std::string_view hole_key,
                                                                 std::string_view link_key);

// The children of a RowPieces by their link texts, in fetch order. As
// take_group: the children of an id go to the first parent that takes them
// only, and a parent without a text id takes those of the empty text.
class ChildGroups {
 public:
  explicit ChildGroups(const RowPieces& children);
  std::vector<std::size_t> take(const std::optional<std::string>& parent_id);

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> groups_;
};

}  // namespace tavolin::server
