#pragma once
// An HTTP-level failure that a handler wants answered with a given status.

#include <cstdint>
#include <string>

#include "core/base/json.hpp"
#include "core/base/text_map.hpp"

namespace ombrel {

struct HttpError {
  /// By convention an object {"detail": ...}.
  Json body;
  SortedTextMap headers;
  std::uint16_t status = 500;

  /// The response envelope {"body", "headers"?, "status"} of this error.
  Json to_envelope() const;
};

}  // namespace ombrel
