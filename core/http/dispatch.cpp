#include "core/http/dispatch.hpp"

namespace ombrel {

Json build_response(const Json& body, std::uint16_t status, const SortedTextMap& headers) {
  SortedTextMap all = headers;
  if (!body.is_null() && !body.is_string() && !all.contains("content-type")) {
    all.emplace("content-type", "application/json");
  }
  Json envelope = Json::object();
  envelope["status"] = status;
  envelope["body"] = body;
  if (!all.empty()) envelope["headers"] = all;
  return envelope;
}

}  // namespace ombrel
