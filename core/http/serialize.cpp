/*
 * Turns a handler's JSON result into a response. Strings become text, envelope-shaped objects
 * supply their own status, headers and body, and anything else is written as JSON. All of these
 * answer 200 unless an envelope gives a status. `is_response_envelope` decides the shape,
 * `envelope_response` reads it, and `status_from_integer` maps statuses outside 0-65535 to a
 * caller-chosen value.
 */
#include "core/http/serialize.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

constexpr std::uint16_t kDefaultStatus = 200;
// Out-of-range statuses are pinned to a value the server refuses, so they
// answer 500 instead of wrapping around to something plausible.
constexpr std::uint16_t kOutOfRangeStatus = 65535;

std::uint16_t envelope_status(const Json& envelope) {
  const auto it = envelope.find("status");
  if (it == envelope.end()) return kDefaultStatus;
  // An unsigned value above the int64 maximum cannot be read as int64, so it falls back to 200
  // rather than to the out-of-range marker.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kDefaultStatus;
  }
  // For example, 404 stays 404, while -1 or 70000 become 65535; a float or string status gives
  // 200.
  if (it->is_number_integer()) return status_from_integer(it->get<std::int64_t>(), kOutOfRangeStatus);
  return kDefaultStatus;
}

std::string header_text(const Json& value) {
  // Non-string header values are written as compact JSON text, so 5 becomes "5" and true becomes
  // "true".
  return value.is_string() ? value.get_ref<const std::string&>() : write_json(value);
}

Response envelope_response(const Json& envelope) {
  Response response;
  response.status = envelope_status(envelope);

  bool json_body = false;
  if (const auto body = envelope.find("body"); body != envelope.end()) {
    // A string body is copied raw and adds no content type; a null body leaves the body empty; any
    // other value is serialized and marked as JSON.
    if (body->is_string()) {
      response.body = body->get_ref<const std::string&>();
    } else if (!body->is_null()) {
      append_json(response.body, *body);
      json_body = true;
    }
  }

  bool has_content_type = false;
  if (const auto headers = envelope.find("headers"); headers != envelope.end() && headers->is_object()) {
    response.headers.reserve(headers->size() + 1);
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_array()) {
        has_content_type = has_content_type || is_content_type_name(name);
        response.headers.emplace_back(name, header_text(value));
        continue;
      }
      // A list is the same field repeated, one line per item (set-cookie);
      // an empty one writes no line, so it names no content type either.
      for (const Json& item : value) response.headers.emplace_back(name, header_text(item));
      has_content_type = has_content_type || (!value.empty() && is_content_type_name(name));
    }
  }
  // A content type the envelope sets itself, in any letter case, wins over the JSON default.
  if (json_body && !has_content_type) response.headers.emplace_back("content-type", kApplicationJson);
  return response;
}

}  // namespace

std::uint16_t status_from_integer(std::int64_t value, std::uint16_t out_of_range) noexcept {
  // For example, 65535 maps to itself, while 65536 and -5 both map to `out_of_range`.
  return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(value)
                                                                          : out_of_range;
}

bool is_response_envelope(const Json& object) {
  if (!object.is_object()) return false;
  // A "body" key alone makes an envelope, whatever other keys the object holds.
  if (object.contains("body")) return true;
  // An empty object `{}` is written as JSON data, not read as an empty envelope.
  if (object.empty()) return false;
  for (const auto& [key, value] : object.items()) {
    if (key == "status") {
      if (!value.is_number_integer()) return false;
    } else if (key == "headers") {
      if (!value.is_object() && !value.is_null()) return false;
    } else {
      // Any other key, as in {"status": 200, "name": "x"}, makes the object plain data to be
      // written as JSON.
      return false;
    }
  }
  return true;
}

Response response_from_value(const Json& value) {
  if (value.is_string()) return Response::text(kDefaultStatus, value.get_ref<const std::string&>());
  // Strings are checked first, so only objects reach the envelope test.
  if (is_response_envelope(value)) return envelope_response(value);
  return Response::json(kDefaultStatus, value);
}

}  // namespace ombrel
