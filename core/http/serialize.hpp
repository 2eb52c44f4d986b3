#pragma once
// How a handler's result, as a JSON value, becomes a response: text, an
// envelope's status, headers and body, or JSON.

#include <cstdint>

#include "core/base/json.hpp"
#include "core/http/response.hpp"

namespace ombrel {

/// Whether a JSON object is to be read as a response envelope: it has a
/// "body" key, or it is not empty and holds only "status" (an integer) and
/// "headers" (an object or null).
bool is_response_envelope(const Json& object);

/// The status an integer names when it lies in 0-65535, else `out_of_range`.
/// An envelope reads an out-of-range status as 65535, which the server then
/// answers with its 500; a raw-body dict reads it as the default 200.
std::uint16_t status_from_integer(std::int64_t value, std::uint16_t out_of_range) noexcept;

/// A string answers as text, an envelope as its status, headers and body,
/// anything else as JSON; always 200 unless an envelope says otherwise.
Response response_from_value(const Json& value);

}  // namespace ombrel
