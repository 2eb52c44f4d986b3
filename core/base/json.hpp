#pragma once
// The JSON value every part of the core speaks.
//
// nlohmann::json's default object is a std::map, so object keys are kept in
// ascending byte order and every object the system builds writes and converts
// with sorted keys.

#include <string>

#include <nlohmann/json.hpp>

namespace ombrel {

using Json = nlohmann::json;

// Compact JSON text (no blanks between tokens). Never throws: strings that
// are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string write_json(const Json& value);

// Appends the compact JSON text of `value` to `out`.
void append_json(std::string& out, const Json& value);

}  // namespace ombrel
