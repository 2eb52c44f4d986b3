/*
 * Turns an HttpError into a response envelope through `build_response`.
 */
#include "core/http_error.hpp"

#include "core/dispatch.hpp"

namespace ombrel {

Json HttpError::to_envelope() const { return build_response(body, status, headers); }

}  // namespace ombrel
