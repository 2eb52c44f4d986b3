/*
 * Builds the status, body and headers envelope from a copy of the caller's headers, so the
 * caller's map stays unchanged.
 */
#include "core/http/dispatch.hpp"

#include <algorithm>

#include "core/http/response.hpp"

namespace ombrel {

Json build_response(const Json& body, std::uint16_t status, const SortedTextMap& headers) {
  SortedTextMap all = headers;
  const bool names_content_type =
      std::any_of(all.begin(), all.end(), [](const auto& header) { return is_content_type_name(header.first); });
  // A string body or a null one gets no content type here.
  if (!body.is_null() && !body.is_string() && !names_content_type) all.emplace("content-type", kApplicationJson);
  Json envelope = Json::object();
  envelope["status"] = status;
  envelope["body"] = body;
  if (!all.empty()) envelope["headers"] = all;
  return envelope;
}

}  // namespace ombrel
