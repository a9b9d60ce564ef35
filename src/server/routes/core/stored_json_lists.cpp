// The readers of JSON lists kept in text columns. Apart from the rest of the
// route helpers so that the fuzz harness can link them without the database.
#include "server/routes/core/row_objects.h"

#include "common/json_reader.h"
#include "common/propagate.h"

namespace tavolin::server {
namespace {

// Reads a whole array, each element through `read_element`, and nothing but
// whitespace after it.
template <class ReadElement>
std::expected<void, std::string> read_whole_array(std::string_view text, ReadElement&& read_element) {
  JsonReader reader(text);
  auto read = reader.read_sequence("a sequence", read_element);
  if (read) read = reader.read_end();
  if (!read) return std::unexpected(read.error().describe());
  return {};
}

}  // namespace

std::expected<std::vector<Json>, std::string> parse_json_array(std::string_view text) {
  std::vector<Json> values;
  auto read = read_whole_array(text, [&](JsonReader& reader) -> std::expected<void, JsonError> {
    auto value = reader.read_value();
    RETURN_IF_ERROR(value);
    values.push_back(std::move(*value));
    return {};
  });
  RETURN_IF_ERROR(read);
  return values;
}

std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text) {
  std::vector<std::string> texts;
  auto read = read_whole_array(text, [&](JsonReader& reader) -> std::expected<void, JsonError> {
    auto value = reader.read_string();
    RETURN_IF_ERROR(value);
    texts.push_back(std::move(*value));
    return {};
  });
  RETURN_IF_ERROR(read);
  return texts;
}

}  // namespace tavolin::server
