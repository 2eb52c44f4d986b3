#pragma once
// The work the server does for each request, apart from reading and writing
// it: building the `Request`, routing it, settling the response. The
// connection driver uses these pieces, and `handle_direct` uses the same
// ones to answer a request without a socket (the test client). No Boost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/body_stream.hpp"
#include "core/http/pending_response.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"
#include "core/http/router.hpp"
#include "core/multipart/form_reader.hpp"
#include "core/server/listen_options.hpp"
#include "core/server/wire.hpp"

namespace ombrel {

struct RequestTarget {
  std::string_view path;
  std::string_view query;
};

/// Origin form "/p?q", absolute form "http://host/p?q", "*", or an authority
/// (CONNECT) that has no path at all ("/"); a fragment is dropped.
RequestTarget split_target(std::string_view target);

/// Adds a received header the way handlers see it: the name in lower case;
/// a value with bytes other than visible ASCII and tab is left out.
void add_request_header(HeaderList& headers, std::string_view name, std::string_view value);

/// The request handlers get for this method, target, headers and body, with
/// what its handler does on failure.
Request make_request(std::string_view method, RequestTarget target, HeaderList headers, std::string body,
                     FailurePolicy on_failure);

/// What `dispatch_request` learnt of a request for the steps after it.
struct DispatchNotes {
  /// The request's origin, when the options have a CORS policy.
  std::string cors_origin;
  /// The label slot the request is counted under, when the options have metrics.
  std::size_t metric_slot = 0;
};

/// Routes the request (a router that fails anyway answers the fallback
/// 500), but a CORS preflight and the metrics page are
/// answered here, with no handler. `match` is the route the connection
/// already found for the request's head, when it looked.
PendingResponse dispatch_request(const Router& router, const ListenOptions& options, Request&& request,
                                 DispatchNotes& notes, std::optional<RouteMatch> match = std::nullopt);

/// A request body that matches no route is never held whole: up to this
/// much is read (and given to the not-found answer), a longer one is left
/// unread and the connection closes after the answer.
inline constexpr std::uint64_t kMostUnroutedBodyBytes = 64 * 1024;

/// The body limit of a request that found `route` (none: no route), 0 for
/// no limit: the route's own when it has one, else the server's.
std::uint64_t body_limit_for(const Route* route, const ListenOptions& options) noexcept;

/// The bounds a form body of a route with `policy` is read within.
FormLimits form_limits(const BodyPolicy& policy, const ListenOptions& options);

/// Counts an answered request (its head ready) when the options have metrics.
void count_request(const ListenOptions& options, std::string_view method, const DispatchNotes& notes,
                   std::uint16_t status, std::chrono::steady_clock::time_point started) noexcept;

/// Runs one step; a step that fails answers the fallback 500. A forced
/// unwind (an interpreter ending this thread) goes on.
PendingResponse run_step_caught(PendingResponse::Step& step);

/// The response as it goes out: the fingerprint headers when asked, the
/// CORS headers for an allowed `cors_origin`, then `to_wire_response`.
WireResponse settle_response(Response response, const ListenOptions& options, std::string_view cors_origin = {});

/// A request given as data rather than read from a socket.
struct DirectRequest {
  std::string method;
  /// As on the request line: "/path?query".
  std::string target;
  /// Names and values as sent.
  HeaderList headers;
  std::string body;
};

/// The answer as a client reads it: every header line the server would
/// write (date and content-length included, names in lower case).
struct DirectResponse {
  std::uint16_t status = 500;
  HeaderList headers;
  std::string body;
  /// A streamed body that failed after its head: why (the body holds what
  /// came before). A client of the server would see the connection close.
  std::optional<std::string> stream_failure;
  /// The handler's exception, when the request asked to keep it.
  std::shared_ptr<const HandlerFailure> failure;
};

/// A streamed body of a direct answer, read a piece at a time on the calling
/// thread (the test client's pull interface). Not thread-safe.
class DirectBody {
 public:
  DirectBody(std::shared_ptr<BodyStream> stream, std::optional<std::uint64_t> announced_length) noexcept;

  /// The next piece, none at the end of the body (see `failure`). Runs the
  /// producer's step here; the calling thread must hold no lock a step takes.
  std::optional<std::string> next();
  /// Closes a producer that has not ended (its cleanup runs).
  void close();
  /// Why the body ended early, once `next` said it ended.
  const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  std::shared_ptr<BodyStream> stream_;  // none once the body ended or was closed
  std::optional<std::uint64_t> announced_length_;
  std::uint64_t read_ = 0;
  std::optional<std::string> failure_;
};

/// The head of a direct answer, with its body when it is whole, or the
/// streamed body still to read.
struct DirectStart {
  DirectResponse response;
  std::optional<DirectBody> body;
};

/// `handle_direct` up to the head: a streamed body is left to read.
/// `keep_exception` keeps a handler's exception in the answer.
DirectStart start_direct(const Router& router, const ListenOptions& options, DirectRequest request,
                         bool keep_exception = false);

/// Answers one request exactly as a connection of a server with `options`
/// would (status, headers and body), running the handler's steps on the
/// calling thread; prints no access-log line. A HEAD request gets no body.
/// A streamed body is read whole.
/// The calling thread must not hold any lock a handler step takes.
DirectResponse handle_direct(const Router& router, const ListenOptions& options, DirectRequest request,
                             bool keep_exception = false);

}  // namespace ombrel
