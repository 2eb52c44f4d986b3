/*
 * Builds the ready-made answers: text and JSON ones with a single content-type header, and the
 * bare 404 and 500 with no headers.
 */
#include "core/http/response.hpp"

#include "core/base/ascii.hpp"

namespace ombrel {

Response Response::text(std::uint16_t status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", kTextPlainUtf8);
  r.body.assign(text);
  return r;
}

Response Response::json(std::uint16_t status, const Json& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", kApplicationJson);
  // The reserve only avoids early regrowth; larger bodies still grow as needed.
  r.body.reserve(128);
  append_json(r.body, value);  // never throws on strings; see write_json
  return r;
}

Response Response::not_found() {
  Response r;
  r.status = 404;
  r.body = "Not Found";
  return r;
}

// Names are compared without ASCII case, so "Content-Type" and "CONTENT-TYPE" both count.
bool is_content_type_name(std::string_view name) noexcept { return equals_ignoring_ascii_case(name, "content-type"); }

Response Response::internal_server_error() {
  Response r;
  r.status = 500;
  r.body = "Internal Server Error";
  return r;
}

}  // namespace ombrel
