/*
 * Matches requests against the route table. Patterns and paths are both split into their non-empty
 * slash-separated pieces, and each pattern piece is either literal text or a named parameter.
 * Routes are tried in registration order against the upper-cased method. `find` picks the route
 * and its parameters; `dispatch_match` then calls that route's handler. When no route matched, it
 * builds a 405 listing the path's methods, calls the not-found handler, or answers a plain 404.
 * Mount routes match by prefix and only through literal pieces.
 */
#include "core/http/router.hpp"

#include <algorithm>

#include "core/base/unicode_case.hpp"

namespace ombrel {

namespace {

bool is_param_piece(std::string_view piece, char open, char close) noexcept {
  // At least three characters are required, so "{}" stays literal while "{x}" is a parameter named
  // x.
  return piece.size() >= 3 && piece.front() == open && piece.back() == close;
}

bool is_upper_ascii(std::string_view text) noexcept {
  // Any byte of 0x80 or above fails, so non-ASCII methods go through the full Unicode mapping;
  // digits and symbols pass as they are.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'a' && c <= 'z'); });
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty pieces from "//" or from leading and trailing slashes are skipped: "/a//b/" gives "a"
    // and "b", while "" or "/" gives no pieces.
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> segments;
  for (std::string_view piece : split_path(pattern)) {
    if (is_param_piece(piece, '{', '}') || is_param_piece(piece, '[', ']')) {
      segments.push_back(Segment::param(std::string(piece.substr(1, piece.size() - 2))));
    } else {
      segments.push_back(Segment::static_text(std::string(piece)));
    }
  }
  return segments;
}

std::optional<TextMap> match_segments(const std::vector<Segment>& segments,
                                      const std::vector<std::string_view>& parts) {
  // Lengths must be equal, so "/items/{id}" fails both "/items" and "/items/1/x".
  if (segments.size() != parts.size()) return std::nullopt;
  TextMap params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (const auto* literal = std::get_if<Segment::Static>(&segments[i].kind)) {
      // Compared byte for byte with the still-encoded path part, so letter case and escapes must
      // match exactly.
      if (literal->text != parts[i]) return std::nullopt;
    } else {
      // A name met twice takes the later part.
      params.insert_or_assign(std::get<Segment::Param>(segments[i].kind).name, std::string(parts[i]));
    }
  }
  return params;
}

bool route_matches(const Route& route, const std::vector<std::string_view>& parts) {
  if (!route.prefix) return match_segments(route.segments, parts).has_value();
  // A prefix route matches when its pieces lead the path: a mount at "/static" matches "/static"
  // and "/static/a/b" but not "/stat".
  if (parts.size() < route.segments.size()) return false;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto* literal = std::get_if<Segment::Static>(&route.segments[i].kind);
    // A parameter piece never matches here, so a prefix route only works with literal pieces.
    if (literal == nullptr || literal->text != parts[i]) return false;
  }
  return true;
}

void Router::mount(std::string_view method, std::string_view prefix, std::shared_ptr<const Handler> handler,
                   bool lists_methods) {
  route(method, prefix, std::move(handler), lists_methods);
  // `route` just appended the entry, so `back()` is it; a mount always keeps the default body
  // policy.
  routes_.back().prefix = true;
}

void Router::route(std::string_view method, std::string_view pattern, std::shared_ptr<const Handler> handler,
                   bool lists_methods, BodyPolicy body) {
  // The method is upper-cased once here, and `find` compares against this stored form.
  routes_.push_back(Route{to_upper_full(method), parse_pattern(pattern), std::move(handler), lists_methods, body});
}

namespace {

// The 405 answer when a route for the path lists its methods: every method
// any route of the path answers, in registration order.
std::optional<Response> method_not_allowed(const std::vector<Route>& routes,
                                           const std::vector<std::string_view>& parts) {
  bool listed = false;
  std::vector<std::string_view> methods;
  for (const Route& route : routes) {
    if (!route_matches(route, parts)) continue;
    // One matching route that lists its methods is enough to turn the 404 into a 405. The "Allow"
    // value then names every matching route's method, whether that route lists methods or not.
    listed = listed || route.lists_methods;
    // Duplicates are dropped while keeping first-seen order: routes for GET, POST, GET give "GET,
    // POST".
    if (std::find(methods.begin(), methods.end(), route.method) == methods.end()) methods.push_back(route.method);
  }
  if (!listed) return std::nullopt;
  std::string allow;
  for (std::string_view method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  Response response = Response::text(405, "Method Not Allowed");
  response.headers.emplace_back("allow", std::move(allow));
  return response;
}

}  // namespace

std::string pattern_text(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& segment : segments) {
    text += '/';
    if (const auto* fixed = std::get_if<Segment::Static>(&segment.kind)) {
      text += fixed->text;
    } else {
      text += '{' + std::get<Segment::Param>(segment.kind).name + '}';
    }
  }
  // A pattern with no segments is written "/" rather than as an empty string.
  return text.empty() ? "/" : text;
}

RouteMatch Router::find(std::string_view method, std::string_view path) const {
  // Methods nearly always arrive in upper-case ASCII, which needs no mapping.
  std::string mapped;
  // For example, "get" is mapped to upper case, while "GET" is used as it is and no new string is
  // built.
  if (!is_upper_ascii(method)) {
    mapped = to_upper_full(method);
    method = mapped;
  }
  const std::vector<std::string_view> parts = split_path(path);
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (route.prefix) {
      // A prefix route has no parameters to return.
      if (route_matches(route, parts)) return RouteMatch{&route, {}};
      continue;
    }
    if (auto params = match_segments(route.segments, parts)) return RouteMatch{&route, std::move(*params)};
  }
  return {};
}

PendingResponse Router::dispatch_match(RouteMatch match, Request request, std::size_t* matched) const {
  if (match.route != nullptr) {
    request.params = std::move(match.params);
    // The index comes from pointer difference, which requires a match found by this router's
    // `find` so that the pointer lies inside `routes_`.
    if (matched != nullptr) *matched = static_cast<std::size_t>(match.route - routes_.data());
    return match.route->handler->call(std::move(request));
  }
  // The 405 check comes before the not-found handler. It re-splits the path because `find` does
  // not keep the parts, and it looks at every route for the path, which here all have other
  // methods.
  if (auto refused = method_not_allowed(routes_, split_path(request.path))) return *std::move(refused);
  if (not_found_) return not_found_->call(std::move(request));
  return Response::not_found();
}

PendingResponse Router::dispatch(Request request, std::size_t* matched) const {
  // `dispatch` is `find` followed by `dispatch_match`; callers that must see the route before
  // reading the body call the two separately.
  RouteMatch match = find(request.method, request.path);
  return dispatch_match(std::move(match), std::move(request), matched);
}

}  // namespace ombrel
