#include "core/server/server.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/base/ascii.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/http/cors.hpp"
#include "core/multipart/form_reader.hpp"
#include "core/server/request_handling.hpp"
#include "core/server/request_parser.hpp"
#include "core/server/runtime.hpp"
#include "core/server/signals.hpp"
#include "core/server/socket_body_feed.hpp"
#include "core/server/steps.hpp"
#include "core/server/stream_writer.hpp"
#include "core/server/upgrade.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// ---------------------------------------------------------------- addresses

std::string peer_text(const tcp::endpoint& peer) {
  std::string text;
  const auto address = peer.address();
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

// ---------------------------------------------------------------- requests

HeaderList collect_headers(const WireRequest& request) {
  HeaderList headers;
  for (const auto& field : request) add_request_header(headers, view(field.name_string()), view(field.value()));
  return headers;
}

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Past this many bytes, a batch of access-log lines is written at once.
constexpr std::size_t kMostBatchedBytes = 64 * 1024;

// A worker's access-log lines go out together: the first line of a batch
// posts the batch's flush behind the work that is ready now, so a worker
// that answers several requests in a row writes their lines in one write(2),
// and no line waits past the moment its worker runs out of ready work.
void print_access_line(const asio::any_io_executor& executor, AccessLog format, const AccessEntry& entry) {
  if (format == AccessLog::off) return;
  thread_local std::string line;
  // A thread that ends first (a stopped server's flush never runs) writes
  // what is left as its batch goes.
  thread_local const auto batch = std::make_shared<LineBatch>();
  line.clear();
  append_access_entry(line, format, entry);
  const std::size_t waiting = batch->add(line);
  if (waiting == line.size()) {
    asio::post(executor, [weak = std::weak_ptr<LineBatch>(batch)] {
      if (const auto alive = weak.lock()) alive->flush();
    });
  } else if (waiting >= kMostBatchedBytes) {
    batch->flush();
  }
}

// ---------------------------------------------------------------- connections

ConnectionHeader connection_header(bool closing, unsigned version) {
  if (closing) return ConnectionHeader::close;
  return version == 10 ? ConnectionHeader::keep_alive : ConnectionHeader::none;
}

void print_connection_error(std::string_view description) {
  std::string text = "connection error: ";
  text += description;
  print_message(Color::red, text);
}

// Stops sending, then reads what the client still sends (up to a bound) so
// that closing does not reset the connection before it read our answer.
Awaitable<void> close_gracefully(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), as_tuple_awaitable);
    if (error) break;
    drained += n;
  }
  socket.close(ignored);
}

// Faults of the request itself (as opposed to the socket) get an answer.
bool is_protocol_fault(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_version).category() ||
         error.category() == head_fault_category();
}

std::uint16_t refusal_status(const boost::system::error_code& fault) {
  if (fault == http::error::header_limit) return 431;
  if (fault == http::error::body_limit) return 413;
  if (fault == make_fault(HeadFault::unsupported_coding)) return 501;
  return 400;
}

// Answers `status` with no body and ends the connection.
Awaitable<void> refuse_and_close(tcp::socket& socket, std::uint16_t status, std::string& head) {
  WireResponse refusal;
  refusal.status = status;
  head.clear();
  append_response_head(head, refusal, cached_http_date(), ConnectionHeader::close);
  co_await asio::async_write(socket, asio::buffer(head), as_tuple_awaitable);
  co_await close_gracefully(socket);
}

// Ends the connection on a fault; a request the parser refused gets its
// 400 (431 for an oversized head, 501 for a coding it cannot undo) before the connection ends.
Awaitable<void> end_with_fault(tcp::socket& socket, boost::system::error_code fault, std::string& head) {
  print_connection_error(fault.message());
  if (is_protocol_fault(fault)) co_await refuse_and_close(socket, refusal_status(fault), head);
}

// The access-log line of a request answered now, `started` when it came in.
void log_answer(const asio::any_io_executor& executor, const ListenOptions& options, std::string_view peer,
                std::string_view method, std::string_view path, std::uint16_t status,
                std::chrono::steady_clock::time_point started) {
  const AccessEntry entry{peer,
                          method,
                          path,
                          status,
                          whole_milliseconds_since(started),
                          options.access_log == AccessLog::json ? std::chrono::system_clock::now()
                                                                : std::chrono::system_clock::time_point{}};
  print_access_line(executor, options.access_log, entry);
}

void print_stream_line(const asio::any_io_executor& executor, const ListenOptions& options, std::string_view peer,
                       const StreamLogLine& line) {
  log_answer(executor, options, peer, line.method, line.path, line.status, line.started);
}

// Writes a streamed response: its head, then its body as the producer hands
// it over. Whether the connection may serve another request.
Awaitable<bool> serve_stream(tcp::socket& socket, beast::flat_buffer& buffer, WireResponse response, bool keep_alive,
                             unsigned version, bool head_request, std::string& head, const ListenOptions& options,
                             std::string_view peer, const StreamLogLine& line) {
  std::shared_ptr<BodyStream> stream = response.stream;  // the head still says it streams
  const bool has_body = status_has_body(response.status);
  if (response.announced_length) {
    response.framing = StreamFraming::announced_length;
  } else {
    response.framing = version == 11 ? StreamFraming::chunked : StreamFraming::until_close;
  }
  bool closing = !keep_alive || response.asks_close || (has_body && response.framing == StreamFraming::until_close);
  head.clear();
  append_response_head(head, response, cached_http_date(), connection_header(closing, version));
  response.stream.reset();
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(head), as_tuple_awaitable);
  const auto executor = co_await asio::this_coro::executor;
  if (write_error || !has_body || head_request) {  // the producer is closed unread
    co_await close_unread_stream(std::move(stream));
    print_stream_line(executor, options, peer, line);
    if (write_error) print_connection_error(write_error.message());
    co_return !write_error && !closing;
  }
  const StreamEnd end =
      co_await write_stream_body(socket, buffer, std::move(stream), response.framing, response.announced_length);
  print_stream_line(executor, options, peer, line);
  if (end.kind == StreamEnd::Kind::failed) print_failure("stream failed after its head", line.method, line.path, end.failure);
  if (end.kind != StreamEnd::Kind::complete) co_return false;  // the body is incomplete: only a close can tell
  if (closing) {
    co_await close_gracefully(socket);
    co_return false;
  }
  co_return true;
}

// The number of connections open, for "server.max_connections".
using OpenConnections = std::atomic<std::uint64_t>;

// Counts one connection for as long as its task lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::shared_ptr<OpenConnections> open) : open_(std::move(open)) {
    open_->fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionCount(ConnectionCount&& other) noexcept = default;
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  ConnectionCount& operator=(ConnectionCount&&) = delete;
  ~ConnectionCount() {
    if (open_) open_->fetch_sub(1, std::memory_order_release);
  }

 private:
  std::shared_ptr<OpenConnections> open_;
};

// How a request's body was taken, for the steps after its answer.
struct BodyTaken {
  /// The body holds what the handler sees.
  bool ok = true;
  /// The connection may serve another request after the answer.
  bool keep_connection = true;
  /// Why not ok: the fault that ends the connection (answered per its kind).
  boost::system::error_code fault;

  static BodyTaken failed(boost::system::error_code fault) { return BodyTaken{false, false, fault}; }
  /// Left unread: the handler gets an empty body, the connection ends.
  static BodyTaken left_unread() { return BodyTaken{true, false, {}}; }
};

// Reads the body of a request that found no route, which is never held
// whole: a short one is read (the not-found answer gets it), a longer one
// or one whose client waits for "100 Continue" is left unread, and the
// connection closes after the answer.
Awaitable<BodyTaken> take_unrouted_body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                        const ListenOptions& options, const HeadOutcome& head) {
  const std::uint64_t limit = options.limits.max_body_bytes;
  const bool server_bound = limit > 0 && limit <= kMostUnroutedBodyBytes;
  if (const auto length = parser.content_length()) {
    if (limit > 0 && *length > limit) co_return BodyTaken::failed(http::error::body_limit);
    if (*length > kMostUnroutedBodyBytes || head.expects_continue) co_return BodyTaken::left_unread();
  } else if (head.expects_continue) {
    co_return BodyTaken::left_unread();
  }
  parser.body_limit(server_bound ? limit : kMostUnroutedBodyBytes);
  auto keep_all = []() { return boost::system::error_code{}; };
  const auto fault = co_await read_request_body(socket, buffer, parser, options.limits, head, keep_all);
  if (fault == http::error::body_limit && !server_bound) {
    parser.get().body().clear();  // longer than is read for no route: left, and the connection with it
    co_return BodyTaken::left_unread();
  }
  if (fault) co_return BodyTaken::failed(fault);
  co_return BodyTaken{};
}

// Reads a body whole under the route's limit.
Awaitable<BodyTaken> take_whole_body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                     const ListenOptions& options, const HeadOutcome& head, std::uint64_t limit) {
  if (auto fault = bound_body(parser, limit)) co_return BodyTaken::failed(fault);
  if (head.expects_continue) {
    if (auto error = co_await send_continue(socket)) co_return BodyTaken::failed(error);
  }
  auto keep_all = []() { return boost::system::error_code{}; };
  if (auto fault = co_await read_request_body(socket, buffer, parser, options.limits, head, keep_all)) {
    co_return BodyTaken::failed(fault);
  }
  co_return BodyTaken{};
}

// The content type a request's head names, empty without one.
std::string_view content_type_of(const WireRequest& request) {
  const auto field = request.find(http::field::content_type);
  return field == request.end() ? std::string_view() : view(field->value());
}

// A form body read as it arrives, or why it was refused.
struct FormTaken {
  BodyTaken body;
  /// Answered with its status and message, the handler not called; the
  /// connection ends.
  std::optional<FormError> refused;
  std::shared_ptr<FormData> form;

  static FormTaken failed(boost::system::error_code fault) { return FormTaken{BodyTaken::failed(fault), {}, {}}; }
};

// Reads a form body through the form reader, under the route's limits: a
// body that is not a form is refused before it is read (and before "100
// Continue"), a malformed one as soon as it shows.
Awaitable<FormTaken> take_form_body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                    const ListenOptions& options, const HeadOutcome& head, const Route& route) {
  const std::string_view content_type = content_type_of(parser.get());
  if (parser.is_done() && content_type.empty()) co_return FormTaken{{}, std::nullopt, std::make_shared<FormData>()};
  auto opened = FormReader::open(content_type, form_limits(route.body, options));
  if (auto* refused = std::get_if<FormError>(&opened)) co_return FormTaken{BodyTaken::left_unread(), *refused, {}};
  FormReader& reader = *std::get<std::unique_ptr<FormReader>>(opened);
  std::optional<FormError> refused;
  if (!parser.is_done()) {
    if (auto fault = bound_body(parser, body_limit_for(&route, options))) co_return FormTaken::failed(fault);
    if (head.expects_continue) {
      if (auto error = co_await send_continue(socket)) co_return FormTaken::failed(error);
    }
    std::string& text = parser.get().body();
    auto feed = [&]() {
      refused = reader.feed(text);
      text.clear();
      return refused ? pause_reading() : boost::system::error_code{};
    };
    const auto fault = co_await read_request_body(socket, buffer, parser, options.limits, head, feed);
    if (refused) co_return FormTaken{BodyTaken::left_unread(), std::move(refused), {}};
    if (fault) co_return FormTaken::failed(fault);
  }
  if ((refused = reader.finish())) co_return FormTaken{BodyTaken::left_unread(), std::move(refused), {}};
  co_return FormTaken{{}, std::nullopt, std::make_shared<FormData>(reader.take())};
}

// The answer to a form the reader refused; its handler is not called.
WireResponse refuse_form(const FormError& refused, const Request& request, const ListenOptions& options,
                         std::string_view peer, const asio::any_io_executor& executor) {
  const auto started = std::chrono::steady_clock::now();
  log_answer(executor, options, peer, request.method, request.path, refused.status, started);
  return settle_response(Response::text(refused.status, refused.message), options, request_origin(request));
}

// Runs the request's handler while its body feed answers the handler's
// reads from the socket; the feed stops when the handler is done. On the
// connection's strand: the two race, and the loser is cancelled.
Awaitable<WireResponse> handle_with_feed(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                         const HeadOutcome& head, std::shared_ptr<SocketBodyFeed> feed,
                                         Request request, RouteMatch match, RequestLine line,
                                         const Router& router, const ListenOptions& options, std::string_view peer,
                                         StreamLogLine* stream_line) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (handle_request(std::move(request), std::move(match), line, router, options, peer,
                                        stream_line) ||
                         feed->serve(socket, buffer, parser, options.limits, head));
  co_return std::move(std::get<0>(first));
}

Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<const ListenOptions> options, std::string peer,
                                 [[maybe_unused]] ConnectionCount counted) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  std::string head;  // every response head of the connection is built here
  for (;;) {
    release_body_room(buffer);
    RequestParser parser;
    const HeadOutcome read = co_await read_request_head(socket, buffer, parser, options->limits);
    if (read.fault == http::error::end_of_stream) co_return;
    if (read.fault == asio::error::timed_out) co_return;  // an idle or slow client: closed quietly
    if (read.fault) {
      co_await end_with_fault(socket, read.fault, head);
      co_return;
    }

    if (options->upgrades) {
      // An upgrade carries no body: what asks for one is left to it to refuse.
      if (co_await options->upgrades->take_over(socket, buffer, parser, *router, *options, peer)) co_return;
    }

    WireRequest& wire = parser.get();
    const unsigned version = wire.version();
    const bool head_request = wire.method() == http::verb::head;
    const std::string_view method = view(wire.method_string());
    const RequestTarget target = split_target(view(wire.target()));
    RouteMatch match = router->find(method, target.path);
    const BodyPolicy::Mode mode = match.route != nullptr ? match.route->body.mode : BodyPolicy::Mode::whole;
    std::shared_ptr<SocketBodyFeed> feed;
    BodyTaken body;
    // A form's files stay on disk until its answer is written.
    std::shared_ptr<FormData> form;
    std::optional<FormError> form_refused;
    if (mode == BodyPolicy::Mode::form) {
      FormTaken taken = co_await take_form_body(socket, buffer, parser, *options, read, *match.route);
      body = taken.body;
      form = std::move(taken.form);
      form_refused = std::move(taken.refused);
    } else if (!parser.is_done()) {
      if (match.route == nullptr) {
        body = co_await take_unrouted_body(socket, buffer, parser, *options, read);
      } else if (mode == BodyPolicy::Mode::stream) {
        if (auto fault = bound_body(parser, body_limit_for(match.route, *options))) body = BodyTaken::failed(fault);
      } else {
        body = co_await take_whole_body(socket, buffer, parser, *options, read, body_limit_for(match.route, *options));
      }
    }
    if (!body.ok) {
      if (body.fault == body_stalled()) {
        co_await refuse_and_close(socket, 408, head);  // quietly: a stalled client is no server fault
      } else {
        co_await end_with_fault(socket, body.fault, head);
      }
      co_return;
    }

    Request request = make_request(method, target, collect_headers(wire), std::move(wire.body()), options->failures);
    request.form = form;
    StreamLogLine stream_line;
    WireResponse response;
    if (form_refused) {
      response = refuse_form(*form_refused, request, *options, peer, co_await asio::this_coro::executor);
    } else if (mode == BodyPolicy::Mode::stream && !parser.is_done()) {
      feed = std::make_shared<SocketBodyFeed>();
      request.body_feed = feed;
      response = co_await asio::co_spawn(asio::make_strand(socket.get_executor()),
                                         handle_with_feed(socket, buffer, parser, read, feed, std::move(request),
                                                          std::move(match), {method, target.path}, *router,
                                                          *options, peer, &stream_line),
                                         asio::use_awaitable);
      // A body the handler left unread cannot be skipped safely: the
      // connection ends after the answer.
      if (!feed->close(parser)) body.keep_connection = false;
    } else {
      if (mode == BodyPolicy::Mode::stream) request.body_feed = given_body_feed(std::string());  // no body at all
      response = co_await handle_request(std::move(request), std::move(match), {method, target.path}, *router,
                                         *options, peer, &stream_line);
    }
    const bool keep_alive = read.keep_alive && body.keep_connection;
    if (response.stream) {
      if (!co_await serve_stream(socket, buffer, std::move(response), keep_alive, version, head_request, head,
                                 *options, peer, stream_line)) {
        co_return;
      }
      continue;
    }
    const bool closing = !keep_alive || response.asks_close || response.status < 200;
    head.clear();
    append_response_head(head, response, cached_http_date(), connection_header(closing, version));
    const bool send_body = !head_request && status_has_body(response.status) && !response.body.empty();
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(response.body)};
    const std::size_t piece_count = send_body ? 2 : 1;
    auto [write_error, written] =
        co_await asio::async_write(socket, std::span(pieces.data(), piece_count), as_tuple_awaitable);
    if (response.discarded_stream) co_await close_unread_stream(std::move(response.discarded_stream));
    if (write_error) {
      print_connection_error(write_error.message());
      co_return;
    }
    if (closing) {
      co_await close_gracefully(socket);
      co_return;
    }
  }
}

// A connection reports its own I/O errors; this catches what escaped it.
void report_escaped_exception(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    print_connection_error(e.what());
  } catch (...) {
    print_connection_error("unknown failure");
  }
}

// ---------------------------------------------------------------- listener

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& address,
                                        const ListenOptions& options) {
  boost::system::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && options.reuse_port) acceptor.set_option(ReusePort(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(tcp::socket::max_listen_connections, error);
  // Accepts beyond the first of a wake-up must not block (see accept_connections).
  if (!error) acceptor.non_blocking(true, error);
  return error;
}

void tell_bound_port(asio::execution_context& context, const tcp::acceptor& acceptor) {
  if (!asio::has_service<BoundPortObserver>(context)) return;
  boost::system::error_code error;
  const auto local = acceptor.local_endpoint(error);
  if (!error) asio::use_service<BoundPortObserver>(context).bound(local.port());
}

// Accept failures that say the process or the system is short of something
// for a moment (descriptors, buffers, memory): a client can cause them, so
// they must not end the server.
bool is_shortage(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// How long accepting pauses after a shortage, so that connections already
// open can finish and give their descriptors back.
constexpr std::chrono::milliseconds kShortagePause{50};

// How often accepting looks again while at "server.max_connections".
constexpr std::chrono::milliseconds kAtCapPause{5};

// Connections taken from the backlog at once after a wait for one.
constexpr int kAcceptBatch = 64;

Awaitable<ListenResult> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                           std::shared_ptr<const ListenOptions> options) {
  // Connections run on the acceptor's plain executor, not on this strand.
  const auto connection_executor = acceptor.get_executor();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool short_of_resources = false;  // one message per run of failures
  const std::shared_ptr<OpenConnections> open =
      options->metrics ? Metrics::connection_count(options->metrics) : std::make_shared<OpenConnections>(0);
  for (;;) {
    // At the cap, connections wait in the listen backlog until one closes.
    while (options->max_connections > 0 && open->load(std::memory_order_acquire) >= options->max_connections) {
      pause.expires_after(kAtCapPause);
      auto [cancelled] = co_await pause.async_wait(as_tuple_awaitable);
      if (cancelled) co_return Error::io(cancelled);  // the shutdown signal won
    }
    tcp::endpoint peer;
    auto [error, socket] = co_await acceptor.async_accept(peer, as_tuple_awaitable);
    if (error == asio::error::connection_aborted) continue;  // that client left before it was accepted
    if (is_shortage(error)) {
      if (!short_of_resources) print_message(Color::red, "ombrel: accept paused: " + error.message());
      short_of_resources = true;
      pause.expires_after(kShortagePause);
      auto [cancelled] = co_await pause.async_wait(as_tuple_awaitable);
      if (cancelled) co_return Error::io(cancelled);  // the shutdown signal won
      continue;
    }
    if (error) co_return Error::io(error);
    short_of_resources = false;
    const auto start = [&](tcp::socket accepted, const tcp::endpoint& from) {
      auto connection = serve_connection(std::move(accepted), router, options, peer_text(from), ConnectionCount(open));
      if (options->limits.has_timeouts()) {
        // Deadlines race reads, and the losing branch is cancelled: one strand
        // per connection keeps that cancellation off other threads.
        asio::co_spawn(asio::make_strand(connection_executor), std::move(connection), report_escaped_exception);
      } else {
        asio::co_spawn(connection_executor, std::move(connection), report_escaped_exception);
      }
    };
    start(std::move(socket), peer);
    // Takes what else waits in the backlog now: a busy server resumes this
    // loop only once per turn through its queue of ready work, and taking
    // one connection per turn would leave new clients waiting for seconds.
    for (int more = 1; more < kAcceptBatch; ++more) {
      if (options->max_connections > 0 && open->load(std::memory_order_acquire) >= options->max_connections) break;
      boost::system::error_code again;
      tcp::socket next(connection_executor);
      acceptor.accept(next, peer, again);
      if (again == asio::error::connection_aborted) continue;
      if (again) break;  // none waiting (would block), or an error the next wait reports
      start(std::move(next), peer);
    }
  }
}

// Lets the process hold as many connections as its hard limit allows.
void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A client, or a reader of standard output, that went away must not end the
// process with SIGPIPE: the write fails instead. A handler set by the host
// program is left as it is.
void ignore_broken_pipes() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    (void)std::signal(SIGPIPE, SIG_IGN);
  }
}

Awaitable<ListenResult> accept_until_shutdown(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                              std::shared_ptr<const ListenOptions> options) {
  using namespace asio::experimental::awaitable_operators;
  // Two independent operations: a connection accepted and the signal are
  // each queued as they happen, so neither can starve the other.
  auto first = co_await (accept_connections(acceptor, std::move(router), std::move(options)) || shutdown_signal());
  if (first.index() == 1) {
    announce_shutdown(asio::query(co_await asio::this_coro::executor, asio::execution::context));
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace

std::variant<TcpAddress, Error> parse_addr(std::string_view host, std::uint16_t port) {
  // host + ":" + port reads as a numeric socket address exactly when the host
  // is a dotted IPv4 address or a bracketed IPv6 one; the port always reads.
  const Error syntax = Error::invalid_address("invalid socket address syntax");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    asio::ip::address_v6::bytes_type bytes;
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return syntax;
    return TcpAddress(asio::ip::address_v6(bytes), port);
  }
  const std::string dotted(host);
  asio::ip::address_v4::bytes_type bytes;
  if (::inet_pton(AF_INET, dotted.c_str(), bytes.data()) != 1) return syntax;
  return TcpAddress(asio::ip::address_v4(bytes), port);
}

Awaitable<ListenResult> listen(Router router, TcpAddress address) {
  co_return co_await listen_with(std::move(router), address, ListenOptions{});
}

Awaitable<ListenResult> listen_with(Router router, TcpAddress address, ListenOptions options) {
  enable_colors();
  raise_descriptor_limit();
  ignore_broken_pipes();
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (const auto error = bind_listener(acceptor, address, options)) co_return Error::io(error);
  tell_bound_port(asio::query(executor, asio::execution::context), acceptor);

  auto shared_router = std::make_shared<const Router>(std::move(router));
  auto shared_options = std::make_shared<const ListenOptions>(options);
  // The race between accepting and the signal runs on one strand: the two
  // branches cancel each other, and cancellation is not thread-safe.
  ListenResult result = co_await asio::co_spawn(
      asio::make_strand(executor), accept_until_shutdown(acceptor, std::move(shared_router), std::move(shared_options)),
      asio::use_awaitable);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return result;
}

Awaitable<WireResponse> handle_request(Request request, RouteMatch match, RequestLine line, const Router& router,
                                       const ListenOptions& options, std::string_view peer,
                                       StreamLogLine* stream_line) {
  const std::string_view method = line.method;
  const std::string_view path = line.path;
  const auto started = std::chrono::steady_clock::now();
  DispatchNotes notes;
  PendingResponse pending = dispatch_request(router, options, std::move(request), notes, std::move(match));
  Response response;
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  if (pending.is_ready()) {
    response = std::move(pending.response());
  } else {
    try {
      response = co_await finish_pending(std::move(pending));
    } catch (...) {
      rethrow_if_forced_unwind();
      response = Response::internal_server_error();
    }
  }
  const std::uint16_t status = response.status;
  count_request(options, method, notes, status, started);
  WireResponse wire = settle_response(std::move(response), options, notes.cors_origin);
  if (wire.stream && stream_line != nullptr) {
    *stream_line = StreamLogLine{std::string(method), std::string(path), status, started};
    co_return wire;
  }
  log_answer(co_await asio::this_coro::executor, options, peer, method, path, status, started);
  co_return wire;
}

Awaitable<void> shutdown_signal() {
  // Counted before anything is hooked: a signal delivered while the hooks
  // and the wakeup are being set up is then seen as new, not as old.
  const std::uint64_t interrupts = signals::deliveries(SIGINT);
  const std::uint64_t terminates = signals::deliveries(SIGTERM);
  const std::error_code interrupt_error = signals::hook(SIGINT);
  const std::error_code terminate_error = signals::hook(SIGTERM);
  signals::SignalWakeup wakeup;
  const std::error_code wakeup_error = signals::SignalWakeup::open(wakeup);
  const std::error_code no_interrupt = interrupt_error ? interrupt_error : wakeup_error;
  const std::error_code no_terminate = terminate_error ? terminate_error : wakeup_error;
  if (no_interrupt) print_message(Color::red, "ombrel: failed to listen for Ctrl+C: " + no_interrupt.message());
  if (no_terminate) print_message(Color::red, "ombrel: failed to listen for SIGTERM: " + no_terminate.message());
  if (no_interrupt) co_return;  // without a Ctrl+C listener the server stops at once

  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, wakeup.fd());
  // The wakeup owns the descriptor and closes it after leaving the handler's table.
  struct Release {
    asio::posix::stream_descriptor& descriptor;
    ~Release() { descriptor.release(); }
  } release{readable};

  for (;;) {
    if (signals::deliveries(SIGINT) != interrupts) co_return;
    if (!no_terminate && signals::deliveries(SIGTERM) != terminates) co_return;
    co_await readable.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    wakeup.drain();
  }
}

}  // namespace ombrel
