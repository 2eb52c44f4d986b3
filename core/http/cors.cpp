/*
 * Makes CORS decisions for the server: cors_policy_error checks a policy, answer_preflight answers
 * OPTIONS preflights in full, and apply_cors marks an ordinary response. Both answering paths use
 * allows_origin, which refuses an empty origin before looking at the wildcard. Origins and methods
 * match by exact bytes, and requested header names are lower-cased before they are looked up.
 */
#include "core/http/cors.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

bool allows_origin(const CorsPolicy& policy, std::string_view origin) {
  // An empty origin never matches, even with "*", so a request without an origin header gets no
  // CORS headers.
  if (origin.empty()) return false;
  if (policy.any_origin) return true;
  return std::find(policy.origins.begin(), policy.origins.end(), origin) != policy.origins.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every name of a comma-separated "access-control-request-headers" list is allowed.
bool allows_headers(const CorsPolicy& policy, std::string_view requested) {
  if (policy.any_header) return true;
  // In "X-Custom, ,Accept", each part is trimmed of spaces and tabs and then lower-cased, and the
  // empty middle part is skipped; an absent or empty list passes.
  while (!requested.empty()) {
    const std::size_t comma = requested.find(',');
    const std::string_view piece = trimmed(requested.substr(0, comma));
    if (!piece.empty()) {
      std::string name(piece);
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      if (std::find(policy.headers.begin(), policy.headers.end(), name) == policy.headers.end()) return false;
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return true;
}

std::optional<std::string_view> header_of(const Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    // The first field with that exact name wins when a header repeats.
    if (field == name) return std::string_view(value);  // names arrive in lower case
  }
  return std::nullopt;
}

bool is_origin(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const std::string_view host = origin.substr(scheme_end + 3);
  return !host.empty() && host.find_first_of("/?# ") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> cors_policy_error(const CorsPolicy& policy) {
  if (policy.any_origin && policy.credentials) {
    return "allow_origins=\"*\" cannot go with allow_credentials=True: browsers refuse it; list the origins";
  }
  for (const std::string& origin : policy.origins) {
    if (!is_origin(origin)) return "an allowed origin is scheme://host[:port] with no path, not \"" + origin + "\"";
  }
  return std::nullopt;
}

std::string_view request_origin(const Request& request) { return header_of(request, "origin").value_or(""); }

std::optional<Response> answer_preflight(const CorsPolicy& policy, const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  const std::optional<std::string_view> method = header_of(request, "access-control-request-method");
  const std::string_view origin = request_origin(request);
  if (!method || origin.empty()) return std::nullopt;

  // Methods compare exactly, so a lower-case "get" fails against the upper-case names the policy
  // holds.
  const bool method_allowed = std::find(policy.methods.begin(), policy.methods.end(), *method) != policy.methods.end();
  const std::string_view requested_headers = header_of(request, "access-control-request-headers").value_or("");
  if (!allows_origin(policy, origin) || !method_allowed || !allows_headers(policy, requested_headers)) {
    // A refused preflight carries no CORS header, so the browser then withholds the real request.
    return Response::text(400, "Disallowed CORS preflight");
  }
  Response response;
  response.status = 204;
  response.headers.reserve(6);
  response.headers.emplace_back("access-control-allow-origin",
                                policy.any_origin && !policy.credentials ? std::string("*") : std::string(origin));
  response.headers.emplace_back("access-control-allow-methods", joined(policy.methods));
  // "*" answers with what was asked: the wildcard is not honoured with credentials.
  const std::string allowed_headers = policy.any_header ? std::string(requested_headers) : joined(policy.headers);
  // With any_header and nothing requested, the header is left out rather than sent empty.
  if (!allowed_headers.empty()) response.headers.emplace_back("access-control-allow-headers", allowed_headers);
  if (policy.credentials) response.headers.emplace_back("access-control-allow-credentials", "true");
  response.headers.emplace_back("access-control-max-age", std::to_string(policy.max_age));
  response.headers.emplace_back("vary", "Origin");
  return response;
}

void apply_cors(const CorsPolicy& policy, std::string_view origin, HeaderList& headers) {
  if (!allows_origin(policy, origin)) return;
  // A "*" answer is the same for every origin and needs no vary, while an echoed origin differs
  // per origin, so caches must key on it.
  if (policy.any_origin && !policy.credentials) {
    headers.emplace_back("access-control-allow-origin", "*");
  } else {
    headers.emplace_back("access-control-allow-origin", std::string(origin));
    headers.emplace_back("vary", "Origin");
  }
  if (policy.credentials) headers.emplace_back("access-control-allow-credentials", "true");
  if (!policy.expose.empty()) headers.emplace_back("access-control-expose-headers", joined(policy.expose));
}

}  // namespace ombrel
