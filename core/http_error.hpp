#pragma once
// An HTTP-level failure that a handler wants answered with a given status.

#include <cstdint>
#include <map>
#include <string>

#include "core/json.hpp"

namespace ombrel {

/// Header maps of envelopes: sorted by name, so envelopes read the same way every time.
using SortedTextMap = std::map<std::string, std::string>;

struct HttpError {
  /// By convention an object {"detail": ...}.
  Json body;
  SortedTextMap headers;
  std::uint16_t status = 500;

  /// The response envelope {"body", "headers"?, "status"} of this error.
  Json to_envelope() const;
};

}  // namespace ombrel
