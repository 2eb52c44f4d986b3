/*
 * Turns an error into a response envelope through build_response.
 */
#include "core/http/http_error.hpp"

#include "core/http/dispatch.hpp"

namespace ombrel {

Json HttpError::to_envelope() const { return build_response(body, status, headers); }

}  // namespace ombrel
