#pragma once
// How a handler's result, as a JSON value, becomes a response: text, an
// envelope's status, headers and body, or JSON.

#include "core/base/json.hpp"
#include "core/http/response.hpp"

namespace ombrel {

/// Whether a JSON object is to be read as a response envelope: it has a
/// "body" key, or it is not empty and holds only "status" (an integer) and
/// "headers" (an object or null).
bool is_response_envelope(const Json& object);

/// A string answers as text, an envelope as its status, headers and body,
/// anything else as JSON; always 200 unless an envelope says otherwise.
Response response_from_value(const Json& value);

}  // namespace ombrel
