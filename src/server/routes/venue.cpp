/*
 * Answers the device routes that read tables, sections, floor plans and the profile, and the ones
 * that write which staff are allocated to which table. Reads go from a fixed SQL text through a
 * row view to JSON, and a row that cannot be read fails the whole answer. Writes first reduce the
 * body to staff lists, store each list as one JSON text in `tables.allocated_staff_ids` through
 * run_mutation, and publish the event only once that has succeeded. The list published is the one
 * taken from the body, not a fresh read of the row.
 */
#include "server/routes/venue.h"

#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

// Passed in the OwnFailureText of the bulk save, the one route here whose failure text differs
// from the database's own.
constexpr std::string_view kVenueLogTarget = "tavolin_epos_lib::server::routes::venue";

constexpr std::string_view kTablesSql = "SELECT * FROM tables ORDER BY sort_order";
constexpr std::string_view kSectionsSql = "SELECT * FROM table_sections ORDER BY sort_order, name";
// Columns are named one by one because floor_plan_row_to_json reads exactly these seven; a new
// field in the view needs its column added here too.
constexpr std::string_view kFloorPlansSql =
    "SELECT id, name, canvas_width, canvas_height, sort_order, is_default, layout_elements_json "
    "FROM floor_plans ORDER BY sort_order";
constexpr std::string_view kProfileSql = "SELECT * FROM pos_profile LIMIT 1";
// The list is bound first and the table id second; both callers pass their values in that order.
constexpr std::string_view kSetAllocationSql = "UPDATE tables SET allocated_staff_ids = ? WHERE id = ?";
// Writes the text that staff_ids_text gives for an empty list, so a cleared table and one set to
// no staff read back alike.
constexpr std::string_view kClearAllocationsSql = "UPDATE tables SET allocated_staff_ids = '[]'";

// ---- Row views ------------------------------------------------------------------
//
// Table and floor-plan objects, read by column type (row_json.h). A column
// with a stated fallback takes it when it cannot be read; the others are
// NOT NULL with defaults in the interface's schema, so a row where one cannot
// be read comes from a damaged or foreign database and fails the answer
// with a text naming the column.

// Collects the first column that could not be read.
class ViewReader {
 public:
  // Keeps a reference to the row, so the reader must not outlive it.
  ViewReader(const Row& row, std::string_view table) : row_(row), table_(table) {}

  Json text(std::string_view column) { return need(view_text(row_, column), column, "TEXT"); }
  Json integer(std::string_view column) { return need(view_int(row_, column), column, "INTEGER"); }
  Json real(std::string_view column) { return need(view_real(row_, column), column, "REAL"); }
  // SQLite has no boolean type, so the flag is an integer: 0 is false and any other value, 2 or -1
  // included, is true.
  Json flag(std::string_view column) {
    auto value = view_int(row_, column);
    if (!value) return need(value, column, "INTEGER");
    return *value != 0;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Gives the value, or JSON null after noting the failure. It does not stop the caller, so an
  // object can be built in one expression; whoever builds it must check failure() before using it.
  template <class T>
  Json need(const std::optional<T>& value, std::string_view column, std::string_view type) {
    if (value) return *value;
    // Later failures leave the first text in place. Braced initialisers run in the order written,
    // so a tables row with both `capacity` and `name` unreadable reports `capacity`.
    if (!failure_) {
      failure_ = "Failed to read column `" + std::string(column) + "` of a " + std::string(table_) +
                 " row as " + std::string(type);
    }
    return nullptr;
  }

  const Row& row_;
  std::string_view table_;
  std::optional<std::string> failure_;
};

// The fallback is itself JSON: nullptr gives null in the answer, while "rectangle" gives that
// text.
Json text_or(const Row& row, std::string_view column, Json fallback) {
  auto value = view_text(row, column);
  return value ? Json(std::move(*value)) : std::move(fallback);
}

// The stored list when it is exactly a JSON array of texts; [] otherwise.
Json allocated_staff(const Row& row) {
  auto text = view_text(row, "allocated_staff_ids");
  if (!text) return Json::array();
  // A list with one wrong element, such as ["s1", 2], is dropped whole, not filtered down to "s1".
  auto ids = parse_string_list(*text);
  return ids ? Json(std::move(*ids)) : Json::array();
}

// Fields read through `read` are required and fail the row; those with text_or, value_or or
// allocated_staff fall back and never do.
std::expected<Json, std::string> table_row_to_json(const Row& row) {
  ViewReader read(row, "tables");
  Json table = {
      {"allocatedStaffIds", allocated_staff(row)},
      {"capacity", read.integer("capacity")},
      {"floorPlanId", text_or(row, "floor_plan_id", nullptr)},
      {"height", read.real("height")},
      {"highchairs", view_int(row, "highchairs").value_or(0)},
      {"id", read.text("id")},
      {"isActive", read.flag("is_active")},
      {"name", read.text("name")},
      {"rotation", read.real("rotation")},
      {"section", text_or(row, "section", nullptr)},
      {"shape", text_or(row, "shape", "rectangle")},
      {"sortOrder", read.integer("sort_order")},
      {"width", read.real("width")},
      {"x", read.real("x")},
      {"y", read.real("y")},
  };
  // Has to follow the building of the object, since it is the reads above that record a failure.
  if (read.failure()) return std::unexpected(*read.failure());
  return table;
}

std::expected<Json, std::string> floor_plan_row_to_json(const Row& row) {
  ViewReader read(row, "floor_plans");
  Json plan = {
      {"canvasHeight", read.integer("canvas_height")},
      {"canvasWidth", read.integer("canvas_width")},
      {"id", read.text("id")},
      {"isDefault", read.flag("is_default")},
      {"layoutElementsJson", text_or(row, "layout_elements_json", nullptr)},
      {"name", read.text("name")},
      {"sortOrder", read.integer("sort_order")},
  };
  if (read.failure()) return std::unexpected(*read.failure());
  return plan;
}

// Every row of `sql` through `view`, in row order.
template <class View>
std::expected<Json, std::string> view_rows(Connection& conn, std::string_view sql, View view) {
  auto rows = conn.query(sql);
  RETURN_IF_ERROR(rows);
  // Starts as an explicit array so that an empty table answers [] and not null.
  Json objects = Json::array();
  for (const Row& row : *rows) {
    auto object = view(row);
    // One bad row ends the loop and drops the objects gathered so far; a partial list is never
    // answered.
    RETURN_IF_ERROR(object);
    objects.push_back(std::move(*object));
  }
  return objects;
}

// ---- Reading ----------------------------------------------------------------------

boost::asio::awaitable<Response> list_tables(AppState state) {
  co_return co_await view_answer(
      state, [](Connection& conn) { return view_rows(conn, kTablesSql, table_row_to_json); });
}

boost::asio::awaitable<Response> list_table_sections(AppState state) {
  // Rows go out through query_json_objects without a view of their own, so the columns of
  // `table_sections` are not checked one by one as those of `tables` are. The return type is
  // spelled out because the error and the success paths return different types.
  co_return co_await view_answer(state, [](Connection& conn) -> std::expected<Json, std::string> {
    auto rows = query_json_objects(conn, kSectionsSql);
    RETURN_IF_ERROR(rows);
    return Json(std::move(*rows));
  });
}

boost::asio::awaitable<Response> list_floor_plans(AppState state) {
  co_return co_await view_answer(
      state, [](Connection& conn) { return view_rows(conn, kFloorPlansSql, floor_plan_row_to_json); });
}

// Builds the Response inside the read because a missing profile is a 404, not a database failure.
// The outer error carries only the database's text and becomes a 500.
boost::asio::awaitable<Response> get_pos_profile(AppState state) {
  using Answer = std::expected<Response, std::string>;
  auto read = [](Connection& conn) -> Answer {
    auto rows = query_json_objects(conn, kProfileSql);
    RETURN_IF_ERROR(rows);
    if (rows->empty()) return json_error(404, "Not found");
    // The query has LIMIT 1, so the front row is the only one.
    return Response::json(200, rows->front());
  };
  auto answer = co_await with_connection(state.pool, std::move(read));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

// ---- Allocations ------------------------------------------------------------------

std::vector<std::string> staff_list(const Json& body) {
  return collect_string_ids(json_member(body, "staffIds"));
}

// Replaces the whole list of one table; nothing is merged with the staff already stored.
boost::asio::awaitable<Response> set_table_allocation(AppState state, std::string table_id, Json body) {
  std::vector<std::string> staff_ids = staff_list(body);
  // A single UPDATE is atomic in SQLite by itself, so the lock is enough and no transaction is
  // asked for.
  MutationPlan plan{{}, MutationForm::lock_only, FailurePolicy::verbatim};
  // The closure takes its own text and a copy of the id, because `table_id` and `staff_ids` are
  // still needed for the event after the write.
  auto update = [text = staff_ids_text(staff_ids),
                 table_id](Connection& conn) -> std::expected<std::int64_t, Failure> {
    auto changed = conn.changes(kSetAllocationSql, {text, table_id});
    if (!changed) return failed(std::move(changed.error()));
    return *changed;
  };
  auto changed = co_await run_mutation(state, std::move(plan), std::move(update));
  if (!changed) co_return std::move(changed.error());
  // SQLite counts a matched row as changed, so repeating a list still answers 200.
  if (*changed == 0) co_return json_error(404, "Not found");
  // Reached only when a row matched, so an unknown table raises no event.
  publish_pos_event(state, AllocationChanged{std::move(table_id), std::move(staff_ids)});
  co_return Response::empty(200);
}

struct TableAllocation {
  std::string table_id;
  std::vector<std::string> staff_ids;
};

// An element that is an object with a text `tableId`; nothing otherwise.
std::optional<TableAllocation> read_table_allocation(const Json& element) {
  auto table_id = text_member(element, "tableId");
  if (!table_id) return std::nullopt;
  return TableAllocation{std::move(*table_id), staff_list(element)};
}

// Saves many lists in one transaction: if one UPDATE fails, none is kept and no event goes out.
// Elements without a text `tableId` are skipped without an error, so an array holding only such
// elements, or none, still answers 200.
boost::asio::awaitable<Response> set_table_allocations_bulk(AppState state, Json body) {
  const Json& allocations = json_member(body, "allocations");
  if (!allocations.is_array()) co_return json_error(400, "Missing allocations array");
  // Counts the raw elements, before unusable ones are skipped; exactly kMaxBulkAllocations is
  // still accepted.
  if (allocations.size() > kMaxBulkAllocations) co_return json_error(400, "Too many allocations");
  std::vector<TableAllocation> entries;
  for (const Json& element : allocations) {
    if (auto entry = read_table_allocation(element)) entries.push_back(std::move(*entry));
  }
  // A separate copy for the closure, which is moved into run_mutation, while `entries` stays here
  // to feed the events.
  std::vector<std::pair<std::string, std::string>> writes;  // text, table id
  writes.reserve(entries.size());
  for (const auto& entry : entries) writes.emplace_back(staff_ids_text(entry.staff_ids), entry.table_id);

  MutationPlan plan{{},
                    MutationForm::transaction,
                    FailurePolicy::verbatim,
                    OwnFailureText{kVenueLogTarget, "Failed to save bulk table allocations: ",
                                   "Could not save table allocations"}};
  // A table named by no row changes nothing and is no error; a table named
  // twice keeps its last list.
  auto store = [writes = std::move(writes)](Connection& conn) -> std::expected<void, Failure> {
    for (const auto& [text, table_id] : writes) {
      if (auto done = conn.execute(kSetAllocationSql, {text, table_id}); !done) {
        return failed(std::move(done.error()));
      }
    }
    return {};
  };
  auto stored = co_await run_mutation(state, std::move(plan), std::move(store));
  if (!stored) co_return std::move(stored.error());
  // One event per kept element, in request order. For a table named twice the last event therefore
  // carries the list that was stored last.
  for (auto& entry : entries) {
    publish_pos_event(state, AllocationChanged{std::move(entry.table_id), std::move(entry.staff_ids)});
  }
  co_return Response::empty(200);
}

// Empties the list of every table with one statement and publishes a single event in place of one
// per table. Having nothing to clear is a success too.
boost::asio::awaitable<Response> clear_table_allocations(AppState state) {
  MutationPlan plan{{}, MutationForm::lock_only, FailurePolicy::verbatim};
  auto clear = [](Connection& conn) -> std::expected<void, Failure> {
    if (auto done = conn.execute(kClearAllocationsSql); !done) {
      return failed(std::move(done.error()));
    }
    return {};
  };
  auto cleared = co_await run_mutation(state, std::move(plan), std::move(clear));
  if (!cleared) co_return std::move(cleared.error());
  publish_pos_event(state, AllocationsCleared{});
  co_return Response::empty(200);
}

}  // namespace

// The stored form of a staff list, a JSON array of texts, which is the shape allocated_staff
// accepts when reading it back.
std::string staff_ids_text(const std::vector<std::string>& staff_ids) { return write_json(Json(staff_ids)); }

// Binds the handlers to their paths, all on the device tier. Both table paths share list_tables
// and so give the same full objects. The name given to bind_route must match the `:tableId`
// segment, which arrives as the handler's `table_id`. The bulk path is a POST and the single one a
// PUT, so the method tells "bulk" from a table id.
std::vector<RouteRow> venue_routes() {
  return {
      {"GET", "/api/tables", RouteTier::device, bind_route(list_tables)},
      {"GET", "/api/tables/summary", RouteTier::device, bind_route(list_tables)},
      {"GET", "/api/table-sections", RouteTier::device, bind_route(list_table_sections)},
      {"GET", "/api/floor-plans", RouteTier::device, bind_route(list_floor_plans)},
      {"GET", "/api/pos-profile", RouteTier::device, bind_route(get_pos_profile)},
      {"PUT", "/api/table-allocations/:tableId", RouteTier::device,
       bind_route(set_table_allocation, "tableId")},
      {"POST", "/api/table-allocations/bulk", RouteTier::device, bind_route(set_table_allocations_bulk)},
      {"DELETE", "/api/table-allocations", RouteTier::device, bind_route(clear_table_allocations)},
  };
}

}  // namespace tavolin::server
