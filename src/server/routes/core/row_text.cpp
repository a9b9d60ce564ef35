/*
 * Writes SQLite result rows as JSON text without building an object per row. A RowTextPlan fixes
 * the member order once from the column names, and a per-thread cache hands it out again for the
 * same statement text and extra keys. Writing a row first parses its diner columns, then walks the
 * members, taking values either from the statement's current row through a Cursor or from a stored
 * Row. append_rows_json and read_row_pieces prepare, bind and step a statement, taking the plan
 * once a row exists. Pieces keep offsets into one shared text, so that ChildGroups can pair
 * children with parents by index.
 */
#include "server/routes/core/row_text.h"

#include "common/propagate.h"
#include "common/text_hash.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tavolin::server {
namespace {

// The general rule for a value: its storage class, null for what the JSON
// conversion refuses (infinite REAL, TEXT that is not UTF-8) and for BLOBs.
void append_general(std::string& out, const SqlValue& value) {
  // Each number returns at once, so an infinite REAL is left to append_json_float. Text counts as
  // handled only if the append accepts it; refused text, NULL and BLOBs reach the "null" below.
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return append_json_int(out, *integer);
  if (const auto* real = std::get_if<double>(&value)) return append_json_float(out, *real);
  if (const auto* text = std::get_if<std::string>(&value); text && append_json_string_if_utf8(out, *text)) {
    return;
  }
  out += "null";
}

}  // namespace

// Members are gathered in a sorted map with empty prefixes, because which one comes first, and so
// opens the brace, is known only at the end. Columns `b_id` and `a` with the extra key `total`
// give the prefixes `{"a":`, `,"bId":` and `,"total":`.
RowTextPlan::RowTextPlan(const std::vector<std::string>& column_names,
                         std::initializer_list<std::string_view> extra_keys)
    : column_count_(column_names.size()), names_(column_names) {
  // Keyed as a Json object is, so the order and the replacements are its own.
  std::map<std::string, Member> by_key;
  keys_.reserve(column_names.size());
  for (std::size_t i = 0; i < column_names.size(); ++i) {
    const std::string& name = column_names[i];
    if (name == "diner_json" || name == "diners_json") {
      std::string key = name == "diner_json" ? "diner" : "diners";
      // For this kind the index is the position in diners_, not the column. The column stays in
      // diners_ even when a later column or an extra key takes over the member, so its value is
      // still parsed and can still refuse the row.
      by_key[key] = {{}, Kind::diner, diners_.size()};
      keys_.push_back({std::move(key), false, true});
      diners_.push_back({i, name});
      continue;
    }
    const bool flag = is_flag_column(name);
    std::string key = camel_case_key(name);
    by_key[key] = {{}, flag ? Kind::flag : Kind::general, i};
    keys_.push_back({std::move(key), flag, false});
  }
  std::size_t extra = 0;
  // Extra keys go in after all columns, which is what lets them replace a column of the same key.
  // The index passed to the extra writer is the position in extra_keys; if a key is listed twice,
  // the later position wins.
  for (std::string_view key : extra_keys) by_key[std::string(key)] = {{}, Kind::extra, extra++};
  members_.reserve(by_key.size());
  for (auto& [key, member] : by_key) {
    member.prefix.push_back(members_.empty() ? '{' : ',');
    append_json_string(member.prefix, key);
    member.prefix += ':';
    // A prefix is its key plus four characters, so a key of up to 28 bytes that needs no escaping
    // fits the 32 bytes. Longer ones are copied by their real length.
    member.fits = member.prefix.size() <= member.padded.size();
    if (member.fits) std::memcpy(member.padded.data(), member.prefix.data(), member.prefix.size());
    members_.push_back(std::move(member));
  }
}

RowTextPlan::RowTextPlan(const Statement& stmt, std::initializer_list<std::string_view> extra_keys)
    : RowTextPlan(
          [&stmt] {
            std::vector<std::string> names;
            names.reserve(static_cast<std::size_t>(stmt.column_count()));
            for (int i = 0; i < stmt.column_count(); ++i) names.emplace_back(stmt.column_name(i));
            return names;
          }(),
          extra_keys) {}

// The comparison is by position, since members refer to columns by index: a plan made for `a, b`
// would put the values under the wrong keys for `b, a`. Checking the count first keeps the index
// inside names_.
bool RowTextPlan::has_columns_of(const Statement& stmt) const {
  const int count = stmt.column_count();
  if (static_cast<std::size_t>(count) != names_.size()) return false;
  for (int i = 0; i < count; ++i) {
    if (names_[static_cast<std::size_t>(i)] != stmt.column_name(i)) return false;
  }
  return true;
}

namespace {

// The plans of one thread by statement text, then by extra keys.
class PlanCache {
 public:
  template <class Matches, class Make>
  std::shared_ptr<const RowTextPlan> get(std::string_view sql,
                                         std::initializer_list<std::string_view> extra_keys,
                                         Matches&& matches, Make&& make) {
    auto found = by_sql_.find(sql);
    if (found != by_sql_.end()) {
      for (Entry& entry : found->second) {
        // The order of the extra keys matters as well, because their positions are what the extra
        // writer receives; the same keys in another order get a plan of their own.
        if (!std::ranges::equal(entry.extra_keys, extra_keys)) continue;
        // A stale plan is replaced in its own entry, so entries_ does not change. A caller still
        // holding the old plan keeps it alive through its shared_ptr.
        if (!matches(*entry.plan)) entry.plan = std::make_shared<const RowTextPlan>(make());
        return entry.plan;
      }
    }
    // A flood of texts (no view makes one) only costs the plans kept so far.
    if (entries_ >= kBound) {
      // Clearing the map invalidates `found`, so it is reset and the text is inserted afresh
      // below. With 256 plans kept, the next new one empties the cache and becomes its first
      // entry.
      by_sql_.clear();
      entries_ = 0;
      found = by_sql_.end();
    }
    if (found == by_sql_.end()) found = by_sql_.emplace(std::string(sql), std::vector<Entry>()).first;
    auto plan = std::make_shared<const RowTextPlan>(make());
    found->second.push_back(Entry{{extra_keys.begin(), extra_keys.end()}, plan});
    ++entries_;
    return plan;
  }

 private:
  // Counts plans rather than statement texts: one text used with three sets of extra keys takes
  // three places.
  static constexpr std::size_t kBound = 256;
  struct Entry {
    std::vector<std::string> extra_keys;
    std::shared_ptr<const RowTextPlan> plan;
  };
  // TextHash with std::equal_to<> allows the lookup by string_view, so a hit builds no key string.
  std::unordered_map<std::string, std::vector<Entry>, TextHash, std::equal_to<>> by_sql_;
  std::size_t entries_ = 0;
};

PlanCache& thread_plans() {
  // One cache per thread, so lookups and replacements need no lock.
  thread_local PlanCache plans;
  return plans;
}

}  // namespace

std::shared_ptr<const RowTextPlan> row_text_plan_of(const Statement& stmt,
                                                    std::initializer_list<std::string_view> extra_keys) {
  // Both lambdas capture by reference, which is sound because `get` calls them before it returns
  // and stores neither.
  return thread_plans().get(
      stmt.sql(), extra_keys, [&](const RowTextPlan& plan) { return plan.has_columns_of(stmt); },
      [&] { return RowTextPlan(stmt, extra_keys); });
}

// Compares the key in its encoded form with each prefix minus its leading `{` or `,`, so `id` is
// looked up as `"id":`. Keys are unique among the members, so the first match decides, even when
// it is an extra key or diner member and the answer is none.
std::optional<int> RowTextPlan::column_of(std::string_view key) const {
  std::string prefix;
  append_json_string(prefix, key);
  prefix += ':';
  for (const Member& member : members_) {
    if (std::string_view(member.prefix).substr(1) != prefix) continue;
    if (member.kind == Kind::general || member.kind == Kind::flag) return static_cast<int>(member.index);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> shown_text(const Statement& stmt, int column) {
  // A flag column shows a boolean only for INTEGER and NULL: its TEXT is a
  // string as anywhere else.
  if (stmt.column_type(column) != ColumnType::text) return std::nullopt;
  // SQLite keeps a column's text only until the statement moves on, so a caller that needs it
  // after the next step has to copy it, as member_text does.
  const std::string_view view = stmt.column_text(column);
  if (!is_utf8(view)) return std::nullopt;
  return view;
}

// Exactly one of `stmt` and `row` is set, and it selects the source of the values. All diner
// values are parsed before the first byte goes to `out`, so a refusal has nothing to undo here.
std::expected<void, std::string> RowTextPlan::write(std::string& out, const Statement* stmt, const Row* row,
                                                    DinerText diner, const ExtraWriter& extra) const {
  // A plan of one table has at most two diner columns.
  std::array<Json, 2> few;
  std::vector<Json> many;
  Json* diners = few.data();
  if (diners_.size() > few.size()) {
    many.resize(diners_.size());
    diners = many.data();
  }
  auto parsed = parse_diners(stmt, row, diner, diners);
  RETURN_IF_ERROR(parsed);
  if (stmt) {
    write_current_row(out, *stmt, diners, extra);
  } else {
    write_read_row(out, *row, diners, extra);
  }
  return {};
}

std::expected<void, std::string> RowTextPlan::parse_diners(const Statement* stmt, const Row* row,
                                                           DinerText diner, Json* diners) const {
  // In column order, so that a refused row fails with the first of them and
  // before anything is written. Their values stay null for NULL, the common
  // case.
  for (std::size_t d = 0; d < diners_.size(); ++d) {
    const DinerColumn& column = diners_[d];
    const int index = static_cast<int>(column.column);
    if (stmt && stmt->column_type(index) == ColumnType::null) continue;
    auto parsed = diner_column_value(stmt ? stmt->column(index) : row->values()[column.column], column.name,
                                     column.column);
    // Under as_null a value that cannot be parsed leaves its slot at the null it started with, and
    // the loop goes on to the next diner column.
    if (!parsed && diner == DinerText::refuse) return std::unexpected(std::move(parsed.error()));
    if (parsed) diners[d] = std::move(*parsed);
  }
  return {};
}

void RowTextPlan::write_read_row(std::string& out, const Row& row, const Json* diners,
                                 const ExtraWriter& extra) const {
  // The opening brace normally comes with the first member's prefix. Without members it has to be
  // written here, so that the result is `{}`.
  if (members_.empty()) out += '{';
  for (const Member& member : members_) {
    out += member.prefix;
    switch (member.kind) {
      case Kind::extra: extra.call(extra.target, member.index, out); break;
      case Kind::diner:
        // NULL, the common case, without the writer's set-up.
        if (diners[member.index].is_null()) {
          out += "null";
        } else {
          out += write_json(diners[member.index]);
        }
        break;
      case Kind::flag: {
        const SqlValue& value = row.values()[member.index];
        if (std::holds_alternative<std::monostate>(value)) {
          out += "false";
          break;
        }
        if (const auto* integer = std::get_if<std::int64_t>(&value)) {
          out += *integer != 0 ? "true" : "false";
          break;
        }
        // A flag column holding REAL, TEXT or a BLOB is shown by the general rule.
        [[fallthrough]];
      }
      case Kind::general: append_general(out, row.values()[member.index]); break;
    }
  }
  out += '}';
}

namespace {

// Writes into the room after the text of `out`, which grows as needed;
// `close` leaves `out` holding exactly what was written. The many small
// values of a row go in without a string operation each.
class Cursor {
 public:
  // Between calls the string may be longer than what has been written: bytes from at_ onwards are
  // filler until `close` cuts them off. Nobody else may append to or measure `out` in that state.
  explicit Cursor(std::string& out) : out_(out), at_(out.size()) {}

  // Room for `n` bytes at the cursor.
  char* room(std::size_t n) {
    // The pointer holds until the next call that may grow or resize the string, so each value asks
    // for all its room at once, writes, and then reports its end through moved_to.
    if (out_.size() - at_ < n) grow(n);
    return out_.data() + at_;
  }
  void moved_to(const char* end) { at_ = static_cast<std::size_t>(end - out_.data()); }
  void put(std::string_view text) { moved_to(copy(room(text.size()), text)); }

  // `out` as written so far, for a writer that appends to it; the cursor
  // goes on after what it appended once `reopen` ran.
  std::string& close() {
    out_.resize(at_);
    return out_;
  }
  void reopen() { at_ = out_.size(); }

  static char* copy(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }

 private:
  void grow(std::size_t n) {
    // The string's own growth keeps this amortised; the bytes past the
    // cursor are written before anything reads them.
    out_.resize_and_overwrite(at_ + std::max<std::size_t>(n, 512),
                              [](char*, std::size_t size) { return size; });
  }

  std::string& out_;
  std::size_t at_;
};

// A member's prefix; one that fits its padded copy is copied with a move of
// fixed size, and needs that much room.
struct Prefix {
  std::string_view text;
  const char* padded = nullptr;  // 32 bytes, when the prefix fits them
  std::size_t room() const { return padded ? std::size_t{32} : text.size(); }
  char* put(char* at) const {
    if (!padded) return Cursor::copy(at, text);
    // Copies all 32 bytes but advances by the prefix's true length, so the value overwrites the
    // padding. For `,"id":` the value starts at byte 6. This is why room() asks for 32 even when
    // the prefix is short.
    std::memcpy(at, padded, 32);
    return at + text.size();
  }
};

// append_general's rule behind `prefix`, `type` being the column's.
void write_general(Cursor& cursor, const Prefix& prefix, const Statement& stmt, int column, ColumnType type) {
  switch (type) {
    case ColumnType::integer: {
      char* at = prefix.put(cursor.room(prefix.room() + kJsonNumberRoom));
      return cursor.moved_to(write_json_int(at, stmt.column_int64(column)));
    }
    case ColumnType::real: {
      char* at = prefix.put(cursor.room(prefix.room() + kJsonNumberRoom));
      return cursor.moved_to(write_json_float(at, stmt.column_double(column)));
    }
    case ColumnType::text: {
      const std::string_view view = stmt.column_text(column);
      if (view.size() <= kJsonTextPiece) {
        char* at = prefix.put(cursor.room(prefix.room() + 6 * view.size() + 2));
        *at++ = '"';
        // For refused text the cursor has not moved yet, so the prefix and quote already in the
        // buffer are simply written over by the prefix and null at the end.
        if (char* end = write_json_text(at, view)) {
          *end++ = '"';
          return cursor.moved_to(end);
        }
        break;
      }
      // Long text is appended to the string itself instead of reserving six times its size. The
      // prefix is already committed here, so a refusal adds just the null and returns; falling
      // through to the last line would write the prefix twice.
      cursor.put(prefix.text);
      const bool utf8 = append_json_string_if_utf8(cursor.close(), view);
      cursor.reopen();
      if (utf8) return;
      return cursor.put("null");
    }
    default: break;
  }
  // Reached for NULL, BLOBs and short text that was refused.
  cursor.moved_to(Cursor::copy(prefix.put(cursor.room(prefix.room() + 4)), "null"));
}

}  // namespace

void RowTextPlan::write_current_row(std::string& out, const Statement& stmt, const Json* diners,
                                    const ExtraWriter& extra) const {
  Cursor cursor(out);
  if (members_.empty()) cursor.put("{");
  for (const Member& member : members_) {
    const Prefix prefix{member.prefix, member.fits ? member.padded.data() : nullptr};
    // Meaningful for flag and general members only; for the other kinds the index counts extra
    // keys or diner columns.
    const int column = static_cast<int>(member.index);
    switch (member.kind) {
      case Kind::extra:
        cursor.put(prefix.text);
        // The writer appends to the string directly, so the filler must be cut off first and the
        // cursor moved past the new text afterwards. read_row_pieces also depends on this, as its
        // writer records out.size() as the hole's position.
        extra.call(extra.target, member.index, cursor.close());
        cursor.reopen();
        break;
      case Kind::diner:
        cursor.put(prefix.text);
        // NULL, the common case, without the writer's set-up.
        if (diners[member.index].is_null()) {
          cursor.put("null");
        } else {
          cursor.put(write_json(diners[member.index]));
        }
        break;
      case Kind::flag: {
        const ColumnType type = stmt.column_type(column);
        if (type == ColumnType::null || type == ColumnType::integer) {
          char* at = prefix.put(cursor.room(prefix.room() + 5));
          // SQLite reads NULL as integer 0, so NULL gives false without a case of its own.
          cursor.moved_to(Cursor::copy(at, stmt.column_int64(column) != 0 ? "true" : "false"));
          break;
        }
        write_general(cursor, prefix, stmt, column, type);
        break;
      }
      case Kind::general: write_general(cursor, prefix, stmt, column, stmt.column_type(column)); break;
    }
  }
  cursor.put("}");
  cursor.close();
}

std::expected<void, std::string> append_rows_json(std::string& out, Connection& conn, std::string_view sql,
                                                  const std::vector<SqlValue>& params, DinerText diner) {
  auto stmt = conn.prepare(sql);
  RETURN_IF_ERROR(stmt);
  auto bound = stmt->bind_all(params);
  RETURN_IF_ERROR(bound);
  std::shared_ptr<const RowTextPlan> plan;
  // `append` undoes only its own row. Going back to this mark also removes the bracket, the commas
  // and the rows written before the failure.
  const std::size_t mark = out.size();
  out += '[';
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more || !*more) {
      if (more) break;
      out.resize(mark);
      return std::unexpected(std::move(more.error()));
    }
    if (!first) out += ',';
    // Taken after a successful step, when the statement's columns are those of the rows it
    // returns. A result without rows needs no plan and gives "[]".
    if (!plan) plan = row_text_plan_of(*stmt);
    if (auto written = plan->append(out, *stmt, diner); !written) {
      out.resize(mark);
      return written;
    }
  }
  out += ']';
  return {};
}

std::expected<void, std::string> append_rows_json_if_present(std::string& out, Connection& conn,
                                                             std::string_view sql,
                                                             const std::vector<SqlValue>& params,
                                                             DinerText diner) {
  auto written = append_rows_json(out, conn, sql, params, diner);
  // append_rows_json has already restored `out`, so the empty list lands exactly where the rows
  // would have started.
  if (!written && is_missing_schema_error(written.error())) {
    out += "[]";
    return {};
  }
  return written;
}

std::string RowPieces::id_list() const {
  IdListText list;
  for (const Object& object : objects_) {
    // Objects without a text id are skipped, while repeated ids stay repeated.
    if (object.id) list.add(*object.id);
  }
  return std::move(list).take();
}

void RowPieces::append_whole(std::string& out, std::size_t i) const {
  const Object& object = objects_[i];
  out.append(text_, object.begin, object.end - object.begin);
}

namespace {

std::optional<std::string> member_text(const Statement& stmt, std::optional<int> column) {
  if (!column) return std::nullopt;
  auto text = shown_text(stmt, *column);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::expected<RowPieces, std::string> read_row_pieces(Connection& conn, std::string_view sql,
                                                      const std::vector<SqlValue>& params, DinerText diner,
                                                      std::string_view hole_key, std::string_view link_key) {
  auto stmt = conn.prepare(sql);
  RETURN_IF_ERROR(stmt);
  auto bound = stmt->bind_all(params);
  RETURN_IF_ERROR(bound);
  std::shared_ptr<const RowTextPlan> plan;
  std::optional<int> id_column, link_column;
  RowPieces pieces;
  for (;;) {
    auto more = stmt->step();
    RETURN_IF_ERROR(more);
    if (!*more) break;
    if (!plan) {
      // The hole is an ordinary extra key whose writer writes nothing, so the key takes its sorted
      // place with its value missing.
      plan = hole_key.empty() ? row_text_plan_of(*stmt) : row_text_plan_of(*stmt, {hole_key});
      id_column = plan->column_of("id");
      // The link is looked up by the key the object shows, such as `ticketId`, not by the column
      // name `ticket_id`.
      if (!link_key.empty()) link_column = plan->column_of(link_key);
    }
    RowPieces::Object object;
    object.begin = pieces.text_.size();
    object.hole = std::string::npos;
    // Records where the value belongs. For `{"id":"a","lines":}` begin is 0, hole 18 and end 19:
    // append_with copies 18 bytes, adds the array, then copies the closing brace.
    auto written = plan->append(pieces.text_, *stmt, diner,
                                [&object](std::size_t, std::string& out) { object.hole = out.size(); });
    RETURN_IF_ERROR(written);
    object.end = pieces.text_.size();
    // Without a hole key the writer is not called, and the hole falls at the object's end.
    if (object.hole == std::string::npos) object.hole = object.end;
    // Both texts are copied while the statement is still on this row; the next step would replace
    // them.
    object.id = member_text(*stmt, id_column);
    object.link = member_text(*stmt, link_column);
    pieces.objects_.push_back(std::move(object));
  }
  return pieces;
}

std::expected<RowPieces, std::string> read_row_pieces_if_present(Connection& conn, std::string_view sql,
                                                                 const std::vector<SqlValue>& params,
                                                                 DinerText diner, std::string_view hole_key,
                                                                 std::string_view link_key) {
  auto pieces = read_row_pieces(conn, sql, params, diner, hole_key, link_key);
  if (!pieces && is_missing_schema_error(pieces.error())) return RowPieces();
  return pieces;
}

ChildGroups::ChildGroups(const RowPieces& children) {
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Stores indexes into `children`, which therefore have meaning only for that same RowPieces.
    // Rows without a text link join no group, whereas an empty text link is a group of its own.
    if (const auto& link = children.link(i)) groups_[*link].push_back(i);
  }
}

std::vector<std::size_t> ChildGroups::take(const std::optional<std::string>& parent_id) {
  auto found = groups_.find(parent_id ? *parent_id : std::string());
  if (found == groups_.end()) return {};
  // The group is moved out and erased, so a second parent with the same id gets nothing. Links A,
  // B, A give 0 and 2 to the first taker of A, and an empty list to the next.
  std::vector<std::size_t> children = std::move(found->second);
  groups_.erase(found);
  return children;
}

}  // namespace tavolin::server
