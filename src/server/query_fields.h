#pragma once
// Reading a query string as a record of optional text fields: the form the
// open routes take their inputs in. Keys other than the field are ignored; a
// field given twice makes the whole query malformed, which the route answers
// before doing anything else.
#include "server/http.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

// Every value of `key`, percent-decoded, in query order; "k" without '='
// gives an empty value.
std::vector<std::string> query_values(const Request& request, std::string_view key);

// The field's value, none when absent, or the 400 text/plain answer
// "Failed to deserialize query string: duplicate field `{key}`".
std::expected<std::optional<std::string>, Response> read_query_field(const Request& request,
                                                                     std::string_view key);

}  // namespace tavolin::server
