#pragma once
// One received HTTP request, already read in full, and the query helpers.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace ombrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using TextMap = std::unordered_map<std::string, std::string>;

struct FormData;
class BodyFeed;
using StateMap = std::unordered_map<std::string, Json>;

/// A parsed query that keeps the text it was parsed from.
struct ParsedQuery : TextMap {
  std::string text;
};

/// What becomes of a handler's exception besides its 500 answer, decided by
/// the server's settings and copied into every request it builds.
struct FailurePolicy {
  /// Print the traceback on standard error, with the method and path.
  bool log_traceback = false;
  /// Answer 500 with "Internal Server Error" instead of the exception's text,
  /// which may hold what clients must not see.
  bool generic_detail = false;
  /// Keep the exception with the answer, for the test client to raise.
  bool keep_exception = false;
};

struct Request {
  /// As received: standard methods upper case, extension methods as sent.
  std::string method;
  /// The target's path, still percent-encoded; "/" when the target has none.
  std::string path;
  /// Lower-case names; only values of visible ASCII and tabs; repeats kept.
  HeaderList headers;
  std::string body;
  /// Path parameters, filled by route matching.
  TextMap params;
  TextMap query;
  /// Per-request values for handlers; the server never fills it.
  StateMap state;
  /// The query as received (after "?", still encoded): `query` keeps only
  /// the first value of a repeated key, and list-valued parameters need all.
  std::string query_text;
  /// What the handler does with an exception, besides answering it.
  FailurePolicy on_failure;
  /// The parsed form, for a route that takes its body as one (the body is
  /// then empty). Its files outlive the request until the answer is written.
  std::shared_ptr<FormData> form;
  /// The body still to read, for a route that streams it.
  std::shared_ptr<BodyFeed> body_feed;

  Request() = default;
  Request(std::string method, std::string path, HeaderList headers, std::string body)
      : method(std::move(method)), path(std::move(path)), headers(std::move(headers)), body(std::move(body)) {}

  Request&& with_query(TextMap q) && {
    query = std::move(q);
    return std::move(*this);
  }
  Request& with_query(TextMap q) & {
    query = std::move(q);
    return *this;
  }
  Request&& with_query(ParsedQuery q) && {
    query_text = std::move(q.text);
    query = std::move(q);
    return std::move(*this);
  }
  Request& with_query(ParsedQuery q) & {
    query_text = std::move(q.text);
    query = std::move(q);
    return *this;
  }

  /// The body as UTF-8 text, every invalid sequence replaced by U+FFFD.
  std::string body_str() const;
};

/// Decodes %XX escapes and "+" as a blank; malformed escapes stay as they are;
/// the result is valid UTF-8 (invalid sequences become U+FFFD).
std::string percent_decode(std::string_view input);

/// Splits at "&" then at the first "="; the first occurrence of a key wins.
ParsedQuery parse_query(std::string_view query);

}  // namespace ombrel
