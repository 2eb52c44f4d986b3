#pragma once
// One answer, ready to be written.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/http/request.hpp"

namespace ombrel {

class BodyStream;

/// A handler's exception kept with its answer (`FailurePolicy::keep_exception`);
/// only the layer that made it knows what it holds.
class HandlerFailure {
 public:
  virtual ~HandlerFailure() = default;
};

struct Response {
  /// Written in this order; every pair is its own header line.
  HeaderList headers;
  std::string body;
  /// When set, the body comes from this producer, piece by piece, and `body`
  /// is unused (see body_stream.hpp).
  std::shared_ptr<BodyStream> stream;
  /// Any 16-bit value; the server replaces the ones that are not HTTP statuses.
  std::uint16_t status = 200;
  /// The exception the answer stands for, when the request asked to keep it.
  std::shared_ptr<const HandlerFailure> failure;

  /// One header, content-type text/plain; charset=utf-8.
  static Response text(std::uint16_t status, std::string_view text);
  /// Compact JSON, one header, content-type application/json.
  static Response json(std::uint16_t status, const Json& value);
  /// 404 "Not Found" with no headers at all.
  static Response not_found();
  /// 500 "Internal Server Error" with no headers at all: the answer for a
  /// handler that failed or returned something that cannot be written.
  static Response internal_server_error();
};

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

/// Whether a header name is Content-Type, in any ASCII letter case: a
/// response carries one content type, never two differently spelled.
bool is_content_type_name(std::string_view name) noexcept;

}  // namespace ombrel
