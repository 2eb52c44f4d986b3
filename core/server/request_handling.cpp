/*
 * Builds the request that handlers see, routes it, and settles the answer, so a request can also
 * be answered from data on the calling thread. `start_direct` lowercases and filters the headers,
 * splits the target, finds the route once and reuses it. A streamed body becomes a feed, and a
 * form body is read whole before dispatch. `dispatch_request` takes the representation ask before
 * the request is moved, answers a metrics scrape or CORS preflight itself, and otherwise routes.
 * `finish_here` then runs the pending steps here, and `settle_response` adds the fingerprint and
 * CORS headers. The written head is read back into header fields. A streamed body is pulled piece
 * by piece through `DirectBody`, which `handle_direct` drains whole.
 */
#include "core/server/request_handling.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "core/base/ascii.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/http/body_feed.hpp"
#include "core/http/body_stream.hpp"
#include "core/http/cors.hpp"
#include "core/http/fingerprint.hpp"
#include "core/server/representation.hpp"

namespace ombrel {

namespace {

// Whether the value is made only of bytes 0x20 to 0x7E or tab. A byte of 0x80 or above fails
// whether char is signed (it is negative) or unsigned (it is above 0x7E). An empty value passes.
bool is_visible_ascii_or_tab(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// The server's `finish_pending` without an executor: the same steps, in the
// same order, each failure answered the same way, all on this thread.
Response finish_here(PendingResponse pending) {
  // Each pass replaces `pending` with what its current stage yields: a step is run, an external
  // outcome is waited for, and a blocking job is run and then continued. The loop ends only when a
  // response is ready.
  while (!pending.is_ready()) {
    if (pending.is_step()) {
      pending = run_step_caught(pending.step());
    } else if (pending.is_external()) {
      // The shared outcome is copied out first, so it stays owned while `pending` is overwritten
      // by what the wait returns.
      const std::shared_ptr<ExternalOutcome> outcome = pending.external();
      pending = wait_here(*outcome);
    } else {
      PendingResponse::Blocking blocking = std::move(pending.blocking());
      std::exception_ptr failure;
      // The job's exception is caught and handed to `then` instead of thrown, so the continuation
      // decides the answer. A forced unwind still propagates.
      try {
        blocking.job();
      } catch (...) {
        rethrow_if_forced_unwind();
        failure = std::current_exception();
      }
      // Wrapped as a step so that a throw from `then` itself becomes the fallback 500 through
      // `run_step_caught`.
      PendingResponse::Step continuation = [then = std::move(blocking.then), failure]() mutable {
        return then(failure);
      };
      pending = run_step_caught(continuation);
    }
  }
  return std::move(pending.response());
}

// A form given whole, read as a connection reads one (the test client).
std::variant<FormData, FormError> read_given_form(Request& request, const BodyPolicy& policy,
                                                  const ListenOptions& options) {
  std::string_view content_type;
  // Header names are already lowercase, as `add_request_header` stores them. Only the first
  // content-type line counts.
  for (const auto& [name, value] : request.headers) {
    if (name == "content-type") {
      content_type = value;
      break;
    }
  }
  // With no body and no content type there is nothing to parse, so the form is empty and no reader
  // is opened.
  if (request.body.empty() && content_type.empty()) return FormData{};
  auto opened = FormReader::open(content_type, form_limits(policy, options));
  if (auto* refused = std::get_if<FormError>(&opened)) return std::move(*refused);
  FormReader& reader = *std::get<std::unique_ptr<FormReader>>(opened);
  // The body is taken out of the request, leaving `request.body` empty once the form holds its
  // contents.
  const std::string body = std::exchange(request.body, std::string());
  if (auto refused = reader.feed(body)) return std::move(*refused);
  if (auto refused = reader.finish()) return std::move(*refused);
  return reader.take();
}

// Reads back the header lines of a response head built by `append_response_head`.
HeaderList head_fields(std::string_view head) {
  HeaderList fields;
  // Skips the status line. The loop ends at the empty line that closes the head, or when no line
  // break is left.
  std::size_t line_start = head.find("\r\n") + 2;  // past the status line
  for (;;) {
    const std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos || line_end == line_start) break;
    const std::string_view line = head.substr(line_start, line_end - line_start);
    // Each field line is split at ": ". For example, "content-length: 5" becomes
    // ("content-length", "5").
    const std::size_t colon = line.find(": ");
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    line_start = line_end + 2;
  }
  return fields;
}

}  // namespace

RequestTarget split_target(std::string_view target) {
  // The fragment is dropped before anything else.
  target = target.substr(0, target.find('#'));
  if (!target.empty() && target.front() != '/' && target != "*") {
    const std::size_t scheme_end = target.find("://");
    const std::size_t path_start =
        scheme_end == std::string_view::npos ? std::string_view::npos : target.find_first_of("/?", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  const std::size_t question = target.find('?');
  RequestTarget split{target.substr(0, question), {}};
  if (question != std::string_view::npos) split.query = target.substr(question + 1);
  if (split.path.empty()) split.path = "/";
  return split;
}

void add_request_header(HeaderList& headers, std::string_view name, std::string_view value) {
  // A header whose value fails the check is dropped silently. Repeated names are all kept, in the
  // order received.
  if (!is_visible_ascii_or_tab(value)) return;
  std::string lower(name.size(), '\0');
  std::transform(name.begin(), name.end(), lower.begin(), ascii_lower);
  headers.emplace_back(std::move(lower), std::string(value));
}

Request make_request(std::string_view method, RequestTarget target, HeaderList headers, std::string body,
                     FailurePolicy on_failure) {
  Request built(std::string(method), std::string(target.path), std::move(headers), std::move(body));
  // The query text is parsed into the request's query parameters here. Only the path part is kept
  // as the request path.
  built.with_query(parse_query(target.query));
  built.on_failure = on_failure;
  return built;
}

namespace {

// Dispatches the found route; a router that fails anyway answers the
// fallback 500.
PendingResponse dispatch_match_caught(const Router& router, RouteMatch match, Request request, std::size_t* matched) {
  // A forced unwind propagates; any other exception becomes the fallback 500. `matched` is passed
  // through and may be null.
  try {
    return router.dispatch_match(std::move(match), std::move(request), matched);
  } catch (...) {
    rethrow_if_forced_unwind();
    return Response::internal_server_error();
  }
}

}  // namespace

FormLimits form_limits(const BodyPolicy& policy, const ListenOptions& options) {
  FormLimits limits;
  // The file and field counts come from the route's policy; the spool size and upload directory
  // come from the server's options.
  limits.max_files = static_cast<std::size_t>(policy.max_files);
  limits.max_fields = static_cast<std::size_t>(policy.max_fields);
  limits.spool_bytes = static_cast<std::size_t>(options.upload_spool_bytes);
  limits.upload_dir = options.upload_dir;
  return limits;
}

std::uint64_t body_limit_for(const Route* route, const ListenOptions& options) noexcept {
  // An engaged route limit wins even when it is 0. A route limit of 0 therefore means no limit,
  // even when the server sets one.
  if (route != nullptr && route->body.max_body_bytes) return *route->body.max_body_bytes;
  return options.limits.max_body_bytes;
}

PendingResponse run_step_caught(PendingResponse::Step& step) {
  try {
    return step();
  } catch (...) {
    rethrow_if_forced_unwind();
    return Response::internal_server_error();
  }
}

namespace {

PendingResponse dispatch_unfitted(const Router& router, const ListenOptions& options, Request&& request,
                                  DispatchNotes& notes, std::optional<RouteMatch> match) {
  // Every request is counted as started before anything else, including the scrape and preflight
  // answered here.
  Metrics* metrics = options.metrics.get();
  if (metrics != nullptr) {
    metrics->started();
    // Only GET or HEAD to the metrics path gets the page. Other methods on that path go to the
    // router.
    if (request.path == metrics->path() && (request.method == "GET" || request.method == "HEAD")) {
      notes.metric_slot = metrics->slot(Metrics::Special::scrape);
      Response page = Response::text(200, metrics->render());
      // Overwrites the value of the text answer's first header with the metrics exposition content
      // type.
      page.headers.front().second = "text/plain; version=0.0.4; charset=utf-8";
      return page;
    }
  }
  if (options.cors) {
    // A preflight is answered before any routing, and its origin is not noted. The origin is noted
    // only for requests that go on to a handler.
    if (std::optional<Response> preflight = answer_preflight(*options.cors, request)) {
      if (metrics != nullptr) notes.metric_slot = metrics->slot(Metrics::Special::preflight);
      return std::move(*preflight);
    }
    notes.cors_origin = request_origin(request);
  }
  // Reuses the route the caller already found; otherwise routes now.
  if (!match) match = router.find(request.method, request.path);
  if (metrics == nullptr) return dispatch_match_caught(router, std::move(*match), std::move(request), nullptr);
  // Starts at SIZE_MAX and is read after dispatch whether or not dispatch set it.
  std::size_t matched = SIZE_MAX;
  PendingResponse pending = dispatch_match_caught(router, std::move(*match), std::move(request), &matched);
  notes.metric_slot = metrics->slot(matched);
  return pending;
}

}  // namespace

PendingResponse dispatch_request(const Router& router, const ListenOptions& options, Request&& request,
                                 DispatchNotes& notes, std::optional<RouteMatch> match) {
  // Taken before `dispatch_unfitted` moves the request away. With no ask, the pending answer is
  // returned untouched.
  std::optional<RepresentationAsk> ask = representation_ask(request, options);
  PendingResponse pending = dispatch_unfitted(router, options, std::move(request), notes, std::move(match));
  if (!ask) return pending;
  return fitted(std::move(pending), std::move(*ask), options);
}

void count_request(const ListenOptions& options, std::string_view method, const DispatchNotes& notes,
                   std::uint16_t status, std::chrono::steady_clock::time_point started) noexcept {
  if (options.metrics) {
    // The duration is measured from `started` to this call, the moment the answer's head is ready.
    options.metrics->finished(method, notes.metric_slot, status, std::chrono::steady_clock::now() - started);
  }
}

WireResponse settle_response(Response response, const ListenOptions& options, std::string_view cors_origin) {
  // The fingerprint headers are added before the CORS headers, and both before the wire
  // conversion.
  if (options.fingerprint) apply_fingerprint_headers(response.headers);
  if (options.cors) apply_cors(*options.cors, cors_origin, response.headers);
  return to_wire_response(std::move(response));
}

DirectStart start_direct(const Router& router, const ListenOptions& options, DirectRequest request,
                         bool keep_exception) {
  HeaderList headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) add_request_header(headers, name, value);
  // HEAD is noted now, because `request` is partly moved below.
  const bool head_request = request.method == "HEAD";
  FailurePolicy on_failure = options.failures;
  // The per-call flag overrides the server's failure policy for this request only.
  on_failure.keep_exception = keep_exception;
  Request built = make_request(request.method, split_target(request.target), std::move(headers),
                               std::move(request.body), on_failure);
  // The route is found once, and that match is handed to dispatch so it is not looked up again.
  RouteMatch match = router.find(built.method, built.path);
  if (match.route != nullptr && match.route->body.mode == BodyPolicy::Mode::stream) {
    // A streaming route reads the body through a feed, so `built.body` is left empty.
    built.body_feed = given_body_feed(std::exchange(built.body, std::string()));
  }
  if (match.route != nullptr && match.route->body.mode == BodyPolicy::Mode::form) {
    std::variant<FormData, FormError> form = read_given_form(built, match.route->body, options);
    // A refused form is answered here with its status and a close connection header. No handler
    // runs and no metrics are counted.
    if (auto* refused = std::get_if<FormError>(&form)) {
      DirectStart start;
      start.response.status = refused->status;
      WireResponse wire = settle_response(Response::text(refused->status, refused->message), options,
                                          options.cors ? request_origin(built) : std::string_view());
      std::string head;
      append_response_head(head, wire, cached_http_date(), ConnectionHeader::close);
      start.response.headers = head_fields(head);
      if (request.method != "HEAD") start.response.body = std::move(wire.body);
      return start;
    }
    built.form = std::make_shared<FormData>(std::move(std::get<FormData>(form)));
  }
  DispatchNotes notes;
  const auto started = std::chrono::steady_clock::now();
  Response answer = finish_here(dispatch_request(router, options, std::move(built), notes, std::move(match)));
  count_request(options, request.method, notes, answer.status, started);
  // The handler failure is taken before `settle_response` consumes the response.
  std::shared_ptr<const HandlerFailure> failure = std::move(answer.failure);
  WireResponse wire = settle_response(std::move(answer), options, notes.cors_origin);
  // A stream the wire answer dropped is closed here so its producer's cleanup runs.
  if (wire.discarded_stream) (void)finish_here(wire.discarded_stream->close());
  if (wire.stream && wire.announced_length) wire.framing = StreamFraming::announced_length;

  std::string head;
  append_response_head(head, wire, cached_http_date(), ConnectionHeader::none);
  DirectStart start;
  start.response.failure = std::move(failure);
  start.response.status = wire.status;
  start.response.headers = head_fields(head);
  // A HEAD request or a status without a body gets only the head. Any stream is closed unread.
  if (head_request || !status_has_body(wire.status)) {
    if (wire.stream) (void)finish_here(wire.stream->close());
    return start;
  }
  if (!wire.stream) {
    start.response.body = std::move(wire.body);
    return start;
  }
  // The stream is left for the caller to pull, with the length the head announced.
  start.body.emplace(std::move(wire.stream), wire.announced_length);
  return start;
}

DirectBody::DirectBody(std::shared_ptr<BodyStream> stream, std::optional<std::uint64_t> announced_length) noexcept
    : stream_(std::move(stream)), announced_length_(announced_length) {}

std::optional<std::string> DirectBody::next() {
  // Once the body has ended or been closed, every call returns none.
  if (!stream_) return std::nullopt;
  Response piece = finish_here(stream_->next());
  const PieceKind kind = piece_kind(piece);
  if (kind == PieceKind::failed) {
    stream_.reset();
    // A failed piece with exactly one header carries its own message in the body; otherwise a
    // generic reason is used.
    failure_ = piece.headers.size() == 1 ? std::move(piece.body) : "the stream's producer failed";
    return std::nullopt;
  }
  if (kind == PieceKind::end) {
    stream_.reset();
    // At the end, the total read is checked against the announced length, so a short body is
    // reported as its failure.
    failure_ = announced_length_fault(announced_length_, read_, 0, true);
    return std::nullopt;
  }
  // A piece that would overrun the announced length closes the producer without being delivered.
  if ((failure_ = announced_length_fault(announced_length_, read_, piece.body.size(), false))) {
    close();
    return std::nullopt;
  }
  read_ += piece.body.size();
  return std::move(piece.body);
}

void DirectBody::close() {
  if (!stream_) return;
  // `stream_` is emptied before the close steps run, so a second `close` or a `next` does nothing.
  std::shared_ptr<BodyStream> stream = std::move(stream_);
  (void)finish_here(stream->close());
}

DirectResponse handle_direct(const Router& router, const ListenOptions& options, DirectRequest request,
                             bool keep_exception) {
  DirectStart start = start_direct(router, options, std::move(request), keep_exception);
  // A whole body is already in `start.response`, so there is nothing more to read.
  if (!start.body) return std::move(start.response);
  while (std::optional<std::string> piece = start.body->next()) start.response.body += *piece;
  // Read only after draining, when `failure()` holds why the stream ended early, if it did.
  start.response.stream_failure = start.body->failure();
  return std::move(start.response);
}

}  // namespace ombrel
