#pragma once
// Streamed responses from Python: a handler returns an
// `ombrel_framework.responses.StreamingResponse`, whose content (an iterable
// or async iterable of str and bytes) becomes the body, piece by piece.

#include <optional>

#include "bindings/toolkit/pyref.hpp"
#include "core/http/response.hpp"

namespace ombrel::py {

/// The streamed response for a StreamingResponse (or subclass) instance;
/// none for any other value. Raises (TypeError) for a status, headers or
/// media type of the wrong type.
std::optional<Response> streamed_response(PyObject* result);

/// `_json_text(value)`: the JSON text the server writes for a handler's
/// result, for event-stream data that is not str.
extern PyMethodDef json_text_def;

/// `_response_envelope(value)`: the response for a handler's result as a
/// dict (body bytes, status, headers), for middleware that reads or changes it.
extern PyMethodDef response_envelope_def;

}  // namespace ombrel::py
