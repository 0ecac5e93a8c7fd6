// The one JSON writer and reader.
//
// `Json` keeps the insertion order of object members, so a record writes its
// fields in declaration order; values that come from a map are inserted in
// key order (byte order) by the caller or taken from a `std::map`. Output
// escapes "<", ">" and "&" as \u003c, \u003e, \u0026 (and U+2028, U+2029),
// and replaces invalid UTF-8 with U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace vq {

using Json = nlohmann::ordered_json;

// Compact form, no line end.
std::string writeJSON(const Json& value);
// Two-space indented form, no line end after the closing brace.
std::string writeJSONIndented(const Json& value);
// Lenient parse: any JSON value; the error names what is wrong.
Result<Json> parseJSON(std::string_view text);

// A text in double quotes with special characters escaped (%q).
std::string quoted(std::string_view text);

}  // namespace vq
