#pragma once
// Turning a fetched body into text the way a browser would: the encoding
// named by the response's Content-Type charset (looked up among the labels of
// the WHATWG Encoding Standard, UTF-8 when there is none or it is unknown), a
// leading byte-order mark overriding it, malformed input becoming U+FFFD.
// Decoding never fails.
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::ota {

// The encoding's canonical name ("windows-1252" for "ISO-8859-1") for a
// label, ignoring case and surrounding whitespace; nullopt for an unknown one.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding a Content-Type value asks for: its "charset" parameter when the
// value is visible ASCII and tabs only, parses as a media type and names a
// known label; "UTF-8" otherwise (nullopt: no header).
std::string_view encoding_for_content_type(std::optional<std::string_view> content_type);

// `bytes` decoded as `encoding` (a canonical name) into UTF-8, after the
// byte-order-mark check.
std::string decode_text(std::string_view bytes, std::string_view encoding);

}  // namespace tavolin::ota
