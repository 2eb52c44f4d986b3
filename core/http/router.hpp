#pragma once
// The route table: the first route, in registration order, whose method and
// path pattern match answers the request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http/pending_response.hpp"
#include "core/http/request.hpp"

namespace ombrel {

/// A route target. Shared, immutable after creation, callable from any thread;
/// it never fails: whatever goes wrong inside is already a response.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual PendingResponse call(Request request) const = 0;
};

struct Segment {
  /// The request's segment must equal the text exactly.
  struct Static {
    std::string text;
    bool operator==(const Static&) const = default;
  };
  /// The request's segment is the value of the parameter with this name.
  struct Param {
    std::string name;
    bool operator==(const Param&) const = default;
  };
  std::variant<Static, Param> kind;

  static Segment static_text(std::string text) { return Segment{Static{std::move(text)}}; }
  static Segment param(std::string name) { return Segment{Param{std::move(name)}}; }
  bool operator==(const Segment&) const = default;
};

/// How a route takes its request's body.
struct BodyPolicy {
  enum class Mode {
    /// Read whole before the handler runs, into the request's body.
    whole,
    /// A form (multipart or urlencoded) parsed as it arrives: fields, and
    /// files spooled to disk past a bound; the handler gets what was parsed.
    form,
    /// Read only as the handler asks for the next chunk.
    stream,
  };
  Mode mode = Mode::whole;
  /// Overrides the server's body limit for this route (0: no limit).
  std::optional<std::uint64_t> max_body_bytes;
  /// For forms: the most files and the most other fields.
  std::uint64_t max_files = 1000;
  std::uint64_t max_fields = 1000;

  bool operator==(const BodyPolicy&) const = default;
};

struct Route {
  std::string method;  // upper-cased when the route is added
  std::vector<Segment> segments;
  std::shared_ptr<const Handler> handler;
  /// A request for this path with a method no route has answers 405 with
  /// "Allow" instead of 404 (typed routes; plain routes keep their 404).
  bool lists_methods = false;
  BodyPolicy body;
  /// Matches every path that starts with `segments` (a mount), not only
  /// paths of exactly their length.
  bool prefix = false;
};

/// The route a request's method and path found, before its body is read.
struct RouteMatch {
  /// None: no route answers; the request gets 405, the not-found handler
  /// or 404, and its body is not read.
  const Route* route = nullptr;
  TextMap params;
};

/// The non-empty pieces between "/" of a request path.
std::vector<std::string_view> split_path(std::string_view path);

/// "{name}" and "[name]" pieces are parameters; anything else is literal.
std::vector<Segment> parse_pattern(std::string_view pattern);

/// The pattern as text, parameters written "{name}": "/items/{id}", "/".
std::string pattern_text(const std::vector<Segment>& segments);

/// The path parameters when `parts` fit `segments`, nothing otherwise.
std::optional<TextMap> match_segments(const std::vector<Segment>& segments, const std::vector<std::string_view>& parts);

/// Whether the route's pattern matches `parts`: exactly, or as a prefix for
/// a prefix route (which has no parameters).
bool route_matches(const Route& route, const std::vector<std::string_view>& parts);

class Router {
 public:
  /// Upper-cases the method (full Unicode), parses the pattern, appends.
  void route(std::string_view method, std::string_view pattern, std::shared_ptr<const Handler> handler,
             bool lists_methods = false, BodyPolicy body = {});

  /// The first route whose method and pattern match, with its parameters.
  RouteMatch find(std::string_view method, std::string_view path) const;

  /// Calls the matched route's handler with the parameters set; for no
  /// route, answers as `dispatch` does.
  PendingResponse dispatch_match(RouteMatch match, Request request, std::size_t* matched = nullptr) const;

  /// Appends a route that answers every path under `prefix` (see Route::prefix).
  void mount(std::string_view method, std::string_view prefix, std::shared_ptr<const Handler> handler,
             bool lists_methods = false);

  /// Calls the first matching route's handler with the path parameters set;
  /// else 405 "Method Not Allowed" with "Allow" naming the methods of the
  /// matching routes when one of them lists its methods; else 404.
  /// `matched`, when given, receives the index of the route that answered
  /// (left alone when none did).
  PendingResponse dispatch(Request request, std::size_t* matched = nullptr) const;

  const std::vector<Route>& routes() const noexcept { return routes_; }

  /// Answers the requests that match no route (and no path with other
  /// methods) instead of the plain 404; none restores that 404.
  void set_not_found(std::shared_ptr<const Handler> handler) { not_found_ = std::move(handler); }

  /// Gives every route the handler `replace` makes of its current one (a
  /// server's copy of the table, its handlers wrapped for that run).
  template <class Replace>
  void replace_handlers(Replace replace) {
    for (Route& route : routes_) route.handler = replace(route.handler);
  }

 private:
  std::vector<Route> routes_;
  std::shared_ptr<const Handler> not_found_;
};

}  // namespace ombrel
