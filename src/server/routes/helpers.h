#pragma once
// Small services shared by the route modules.
#include "common/json.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

// The JSON array held by `text` (as stored in a database column), with only
// whitespace around it. Fails with the reader's text, e.g. "trailing
// characters at line 1 column 7"; never gives a partial list.
std::expected<std::vector<Json>, std::string> parse_json_array(std::string_view text);

// As parse_json_array, but every element must be a JSON text ("invalid type:
// integer `1`, expected a string at line 1 column 6" otherwise).
std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text);

}  // namespace tavolin::server
