// Handler results read without Python: any JSON text that parses is turned
// into a response by `response_from_value`. Checks: text stays text, a JSON
// body reads back as the value it was made from, an envelope's status is its
// integer (clamped) or 200, and the response, written back as an envelope
// with `build_response`, reads back to the same response.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/ascii.hpp"
#include "core/base/json.hpp"
#include "core/http/dispatch.hpp"
#include "core/http/serialize.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using ombrel::Json;
using ombrel::Response;
using ombrel::SortedTextMap;

// The JSON writer writes a non-finite number as null, so such values do not
// read back as themselves; the reader makes them from overlong exponents.
bool all_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& item : value) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

bool reads_back_as(const std::string& text, const Json& value) {
  const Json read = Json::parse(text, nullptr, false);
  return !read.is_discarded() && read == value;
}

std::uint16_t expected_status(const Json& envelope) {
  const auto status = envelope.find("status");
  if (status == envelope.end()) return 200;
  if (status->is_number_unsigned()) {
    const auto value = status->get<std::uint64_t>();
    if (value >= (std::uint64_t{1} << 63)) return 200;
    return value >= 65535 ? 65535 : static_cast<std::uint16_t>(value);
  }
  if (status->is_number_integer()) {
    const auto value = status->get<std::int64_t>();
    return value < 0 || value >= 65535 ? 65535 : static_cast<std::uint16_t>(value);
  }
  return 200;
}

bool names_content_type(const ombrel::HeaderList& headers) {
  for (const auto& header : headers) {
    if (ombrel::equals_ignoring_ascii_case(header.first, "content-type")) return true;
  }
  return false;
}

void check_envelope_response(const Json& envelope, const Response& response) {
  FUZZ_CHECK(response.status == expected_status(envelope));
  const auto body = envelope.find("body");
  const bool json_body = body != envelope.end() && !body->is_string() && !body->is_null();
  if (body == envelope.end() || body->is_null()) {
    FUZZ_CHECK(response.body.empty());
  } else if (body->is_string()) {
    FUZZ_CHECK(response.body == body->get_ref<const std::string&>());
  } else {
    FUZZ_CHECK(reads_back_as(response.body, *body));
  }
  // One line per header, or per item of a list value.
  const auto headers = envelope.find("headers");
  std::size_t own = 0;
  if (headers != envelope.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) own += value.is_array() ? value.size() : 1;
  }
  const bool appended = response.headers.size() == own + 1;
  FUZZ_CHECK(response.headers.size() == own || appended);
  FUZZ_CHECK(appended ==
             (json_body && !names_content_type({response.headers.begin(), response.headers.begin() + own})));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = Json::parse(ombrel::fuzz::whole_input(data, size), nullptr, false);
  if (value.is_discarded() || !all_finite(value)) return 0;

  const Response response = ombrel::response_from_value(value);
  if (value.is_string()) {
    FUZZ_CHECK(response.status == 200 && response.body == value.get_ref<const std::string&>());
  } else if (ombrel::is_response_envelope(value)) {
    FUZZ_CHECK(value.is_object());
    check_envelope_response(value, response);
  } else {
    FUZZ_CHECK(response.status == 200 && reads_back_as(response.body, value));
  }

  // Written back as an envelope, a response whose header names are unique
  // (lists repeat theirs) reads back to the same response.
  SortedTextMap headers;
  for (const auto& [name, text] : response.headers) {
    if (!headers.emplace(name, text).second) return 0;
  }
  const Json envelope = ombrel::build_response(Json(response.body), response.status, headers);
  const Response again = ombrel::response_from_value(envelope);
  FUZZ_CHECK(again.status == response.status && again.body == response.body);
  FUZZ_CHECK(SortedTextMap(again.headers.begin(), again.headers.end()) == headers);
  return 0;
}
