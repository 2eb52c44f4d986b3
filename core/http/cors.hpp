#pragma once
// Cross-origin resource sharing: the server answers preflights itself, and
// marks the responses it sends to allowed origins. Decisions only; the
// server applies them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace ombrel {

struct CorsPolicy {
  /// Exact origins ("https://app.example.com"); empty with `any_origin`.
  std::vector<std::string> origins;
  /// "*" was given: every origin is allowed (never with credentials).
  bool any_origin = false;
  /// Upper-case method names a preflight may ask for.
  std::vector<std::string> methods;
  /// Lower-case request header names a preflight may ask for; `any_header` for "*".
  std::vector<std::string> headers;
  bool any_header = false;
  bool credentials = false;
  /// Response header names the browser may show the page.
  std::vector<std::string> expose;
  std::uint64_t max_age = 600;
};

/// The policy's problem, if it has one: "*" with credentials (the browser
/// would refuse every answer), an origin that is not scheme://host[:port].
std::optional<std::string> cors_policy_error(const CorsPolicy& policy);

/// The request's "origin" header, empty when it has none.
std::string_view request_origin(const Request& request);

/// The answer to a preflight (OPTIONS with an origin and
/// "access-control-request-method"), none for any other request: 204 with
/// the allowed method, headers and max age when the policy allows what it
/// asks, 400 without any CORS header when it does not.
std::optional<Response> answer_preflight(const CorsPolicy& policy, const Request& request);

/// Adds "access-control-allow-origin" (with "vary: origin",
/// "access-control-allow-credentials" and "-expose-headers" as the policy
/// says) to a response for `origin` when the policy allows it; nothing for
/// an empty or disallowed origin.
void apply_cors(const CorsPolicy& policy, std::string_view origin, HeaderList& headers);

}  // namespace ombrel
