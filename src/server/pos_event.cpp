/*
 * Turns events into JSON text and parsed JSON back into events. A table of names, ordered like the
 * alternatives of the variant, and one fields_of overload per event type describe the format;
 * writer and reader both work from them, so their keys cannot drift apart. Reading first settles
 * the tag as an index, then uses that index to pick the reader for the data from a table. A
 * problem travels back as the error text of std::expected, and the first one found ends the
 * reading.
 */
#include "server/pos_event.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

namespace tavolin::server {
namespace {

// Entry i names alternative i of PosEvent; name lookup, data readers and unit flags share that
// index. Too many names do not compile and too few are caught below, but two swapped names would
// pass unnoticed and mislabel both events.
constexpr std::array<std::string_view, std::variant_size_v<PosEvent>> kVariantNames = {
    "TabOpened",
    "TabUpdated",
    "TabClosed",
    "TabMoved",
    "TableStatusChanged",
    "AllocationChanged",
    "AllocationsCleared",
    "KdsTicketCreated",
    "KdsTicketUpdated",
    "KdsTicketBumped",
    "KdsItemStatusChanged",
    "CatalogueUpdated",
    "AvailabilityChanged",
    "HappyHourChanged",
    "VenueEventChanged",
};

// One name per alternative: a missing one would leave an empty name behind.
static_assert(std::ranges::none_of(kVariantNames, &std::string_view::empty));

// Ties a JSON key to the member it fills. The member's type is part of the template, so the
// matching read_value and write_value overloads are picked at compile time.
template <class Event, class Member>
struct Field {
  std::string_view name;
  Member Event::*member;
};

// The fields of each variant in their declared order, which is also the order
// of "data" in the written form and of the missing-field check.
constexpr auto fields_of(const TabOpened*) { return std::tuple{Field{"tab_id", &TabOpened::tab_id}}; }
constexpr auto fields_of(const TabUpdated*) { return std::tuple{Field{"tab_id", &TabUpdated::tab_id}}; }
constexpr auto fields_of(const TabClosed*) { return std::tuple{Field{"tab_id", &TabClosed::tab_id}}; }
constexpr auto fields_of(const TabMoved*) { return std::tuple{Field{"tab_id", &TabMoved::tab_id}}; }
constexpr auto fields_of(const TableStatusChanged*) {
  return std::tuple{Field{"table_id", &TableStatusChanged::table_id}};
}
constexpr auto fields_of(const AllocationChanged*) {
  return std::tuple{Field{"table_id", &AllocationChanged::table_id},
                    Field{"staff_ids", &AllocationChanged::staff_ids}};
}
// An empty tuple marks a unit variant: kIsUnit derives from it, and with it whether "data" is
// written or demanded.
constexpr auto fields_of(const AllocationsCleared*) { return std::tuple{}; }
constexpr auto fields_of(const KdsTicketCreated*) {
  return std::tuple{Field{"ticket_id", &KdsTicketCreated::ticket_id}};
}
constexpr auto fields_of(const KdsTicketUpdated*) {
  return std::tuple{Field{"ticket_id", &KdsTicketUpdated::ticket_id}};
}
constexpr auto fields_of(const KdsTicketBumped*) {
  return std::tuple{Field{"ticket_id", &KdsTicketBumped::ticket_id}};
}
constexpr auto fields_of(const KdsItemStatusChanged*) {
  return std::tuple{Field{"ticket_id", &KdsItemStatusChanged::ticket_id},
                    Field{"item_id", &KdsItemStatusChanged::item_id},
                    Field{"status", &KdsItemStatusChanged::status}};
}
constexpr auto fields_of(const CatalogueUpdated*) { return std::tuple{}; }
constexpr auto fields_of(const AvailabilityChanged*) { return std::tuple{}; }
constexpr auto fields_of(const HappyHourChanged*) {
  return std::tuple{Field{"is_active", &HappyHourChanged::is_active}};
}
constexpr auto fields_of(const VenueEventChanged*) {
  return std::tuple{Field{"is_active", &VenueEventChanged::is_active}};
}

// The null pointer only selects the overload by its type and is never dereferenced. An event type
// without a fields_of overload fails to compile here.
template <class Event>
constexpr auto kFields = fields_of(static_cast<const Event*>(nullptr));

template <class Event>
constexpr bool kIsUnit = std::tuple_size_v<decltype(kFields<Event>)> == 0;

// --- The reader's error texts -------------------------------------------

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(kVariantNames[i]) + "`";
  }
  return text;
}

constexpr std::string_view kEnumExpectation = "adjacently tagged enum PosEvent";

// --- Field values -------------------------------------------------------

std::optional<std::string> read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

// Appends, so `out` must start empty; read_data passes a member of a fresh event. One bad element
// fails the whole list, and what was appended by then is dropped with the event.
std::optional<std::string> read_value(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& element : value) {
    if (!element.is_string()) return invalid_type(element, "a string");
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

// The written form is put together as text: its keys are fixed and plain.
void write_value(std::string& out, const std::string& value) { append_json_string(out, value); }

void write_value(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, values[i]);
  }
  out += ']';
}

// A char pointer would convert to bool sooner than to std::string and land here, so a text field
// has to be a std::string.
void write_value(std::string& out, bool value) { out += value ? "true" : "false"; }

// --- Variant data -------------------------------------------------------

template <class Event>
std::expected<PosEvent, std::string> read_data(std::string_view name, const Json& data) {
  // A unit variant takes null alone: an empty object as "data" is refused, not read as having no
  // fields.
  if constexpr (kIsUnit<Event>) {
    if (!data.is_null())
      return std::unexpected(invalid_type(data, "unit variant PosEvent::" + std::string(name)));
    return Event{};
  } else {
    if (!data.is_object())
      return std::unexpected(invalid_type(data, "struct variant PosEvent::" + std::string(name)));
    constexpr auto& fields = kFields<Event>;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    Event event{};
    // Tracks which fields were seen, since a default such as false or an empty string cannot be
    // told from a value that was sent.
    std::array<bool, count> present{};
    // Visits each field with its position, so `present` can be indexed.
    const auto for_each_field = [&](const auto& visit) {
      std::apply(
          [&](const auto&... field) {
            std::size_t index = 0;
            (visit(field, index++), ...);
          },
          fields);
    };
    // `Json` iterates its members in ascending byte order of their names.
    for (auto member = data.begin(); member != data.end(); ++member) {
      std::optional<std::string> failure;
      for_each_field([&](const auto& field, std::size_t index) {
        // The fold over the fields cannot stop early, so after a failure the remaining visits do
        // nothing. A member that matches no field falls through here each time, which is how
        // unknown members get skipped.
        if (failure || field.name != member.key()) return;
        present[index] = true;
        failure = read_value(member.value(), event.*field.member);
      });
      if (failure) return std::unexpected(*failure);
    }
    // Missing fields come second, so a wrong type wins: for KdsItemStatusChanged, {"status":5}
    // reports the invalid type, while {} reports `ticket_id`, the first in declared order.
    std::optional<std::string> missing;
    for_each_field([&](const auto& field, std::size_t index) {
      if (!missing && !present[index]) missing = missing_field(field.name);
    });
    if (missing) return std::unexpected(*missing);
    return event;
  }
}

using DataReader = std::expected<PosEvent, std::string> (*)(std::string_view, const Json&);

// Instantiates read_data once per alternative, in variant order, so an index known only at run
// time reaches the code compiled for its type.
template <std::size_t... I>
constexpr std::array<DataReader, sizeof...(I)> make_data_readers(std::index_sequence<I...>) {
  return {&read_data<std::variant_alternative_t<I, PosEvent>>...};
}

constexpr auto kDataReaders = make_data_readers(std::make_index_sequence<std::variant_size_v<PosEvent>>{});

template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> make_unit_flags(std::index_sequence<I...>) {
  return {kIsUnit<std::variant_alternative_t<I, PosEvent>>...};
}

constexpr auto kUnitVariants = make_unit_flags(std::make_index_sequence<std::variant_size_v<PosEvent>>{});

std::optional<std::size_t> variant_index(std::string_view name) {
  for (std::size_t i = 0; i < kVariantNames.size(); ++i)
    if (kVariantNames[i] == name) return i;
  return std::nullopt;
}

std::expected<std::size_t, std::string> index_of_name(std::string_view name) {
  if (const auto index = variant_index(name)) return *index;
  return std::unexpected(unknown_variant(name));
}

// The value of "type": a variant name, or a map of one variant name to null.
std::expected<std::size_t, std::string> read_tag(const Json& tag) {
  if (tag.is_string()) return index_of_name(tag.get_ref<const std::string&>());
  if (!tag.is_object()) return std::unexpected(invalid_type(tag, "string or map"));
  if (tag.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
  const auto member = tag.begin();
  auto index = index_of_name(member.key());
  // An unknown name is reported ahead of a bad value: {"Nope":1} gives the unknown variant,
  // {"TabOpened":1} the type error.
  if (index && !member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
  return index;
}

std::expected<PosEvent, std::string> read_object(const Json& value) {
  // "data" sorts before "type" but is only examined once the tag is known.
  const auto tag = value.find("type");
  if (tag == value.end()) return std::unexpected(missing_field("type"));
  const auto index = read_tag(*tag);
  if (!index) return std::unexpected(index.error());
  const auto data = value.find("data");
  if (data == value.end()) {
    // Absent "data" counts as null for a unit variant. The others get their own message here;
    // passing null on would report an invalid type instead of the missing field.
    if (!kUnitVariants[*index]) return std::unexpected(missing_field("data"));
    return kDataReaders[*index](kVariantNames[*index], nullptr);
  }
  return kDataReaders[*index](kVariantNames[*index], *data);
}

// The array form is checked from left to right: ["Nope"] fails on its name, ["TabOpened"] on its
// length. A unit variant needs its second element too, as in ["AllocationsCleared", null].
std::expected<PosEvent, std::string> read_array(const Json& value) {
  if (value.empty()) return std::unexpected(invalid_length(0, kEnumExpectation));
  const Json& name = value[0];
  if (!name.is_string()) return std::unexpected(invalid_type(name, "variant identifier"));
  const auto index = index_of_name(name.get_ref<const std::string&>());
  if (!index) return std::unexpected(index.error());
  if (value.size() < 2) return std::unexpected(invalid_length(1, kEnumExpectation));
  auto event = kDataReaders[*index](kVariantNames[*index], value[1]);
  // Surplus elements are looked at last, so an error in the data comes first. With good data and
  // three elements the text is "invalid length 3, expected fewer elements in array".
  if (event && value.size() > 2)
    return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  return event;
}

}  // namespace

// The view refers to a string literal, so it stays valid after the event is gone.
std::string_view pos_event_name(const PosEvent& event) { return kVariantNames[event.index()]; }

std::string pos_event_to_json(const PosEvent& event) {
  std::string text;
  text.reserve(128);
  text += R"({"type":")";
  text += pos_event_name(event);
  text += '"';
  std::visit(
      [&](const auto& alternative) {
        using Event = std::remove_cvref_t<decltype(alternative)>;
        // Unit variants skip this block and end right after their name. The others write every
        // field, even an empty one: an allocation without staff gives "staff_ids":[].
        if constexpr (!kIsUnit<Event>) {
          text += R"(,"data":{)";
          bool first = true;
          const auto write_field = [&](const auto& field) {
            text += first ? "\"" : ",\"";
            first = false;
            text += field.name;
            text += "\":";
            write_value(text, alternative.*field.member);
          };
          std::apply([&](const auto&... field) { (write_field(field), ...); }, kFields<Event>);
          text += '}';
        }
      },
      event);
  text += '}';
  return text;
}

// Owns the parsed tree while reading and copies the texts out of it, so the returned event keeps
// no reference into the JSON.
std::expected<PosEvent, std::string> pos_event_from_json(Json value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(invalid_type(value, kEnumExpectation));
}

}  // namespace tavolin::server
