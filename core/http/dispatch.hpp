#pragma once
// Response envelopes built from a body, a status and headers.

#include <cstdint>

#include "core/base/json.hpp"
#include "core/http/http_error.hpp"

namespace ombrel {

/// {"body", "headers" (only when there are headers), "status"}; a body that
/// is neither null nor a string gains "content-type": "application/json"
/// unless the map already names a content type in any letter case.
Json build_response(const Json& body, std::uint16_t status, const SortedTextMap& headers);

}  // namespace ombrel
