// Request heads and bodies as a connection delivers them: the input is the
// byte stream a client sent, read request after request by the connection
// driver's own `read_request` until a fault or the end. Checks: the same
// bytes give the same requests and the same final fault whether they arrive
// at once or in small pieces, and with timeouts that never expire or none;
// an accepted request has a version the server speaks, one framing, and the
// body its length announced; a body limit stops the reading at the first
// request whose body is over it and changes nothing before; and each
// accepted request, written out again, reads back as itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/http/error.hpp>

#include "core/server/request_parser.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace ombrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// A client connection that sends the given bytes, `piece` at a time, then
// closes; what the server writes to it is dropped.
class ByteStream {
 public:
  using executor_type = asio::io_context::executor_type;

  ByteStream(asio::io_context& io, std::string_view input, std::size_t piece)
      : executor_(io.get_executor()), input_(input), piece_(piece) {}

  executor_type get_executor() const noexcept { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          boost::system::error_code error;
          std::size_t n = 0;
          if (input_.empty()) {
            error = asio::error::eof;
          } else {
            n = asio::buffer_copy(buffers, asio::buffer(input_.data(), std::min(piece_, input_.size())));
            input_.remove_prefix(n);
          }
          asio::post(executor_, [handler = std::move(handler), error, n]() mutable { std::move(handler)(error, n); });
        },
        token, buffers);
  }

  // The client's bytes, or its close, are always there to read.
  template <class Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          asio::post(executor_,
                     [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
        },
        token);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          const std::size_t n = asio::buffer_size(buffers);
          asio::post(executor_, [handler = std::move(handler), n]() mutable { std::move(handler)({}, n); });
        },
        token, buffers);
  }

  // A head past its deadline: what the client has not sent yet is never read.
  void close(boost::system::error_code& error) {
    input_ = {};
    error = {};
  }

  // A body past its deadline: the same for the reading side.
  void shutdown(asio::socket_base::shutdown_type, boost::system::error_code& error) { close(error); }

 private:
  executor_type executor_;
  std::string_view input_;
  std::size_t piece_;
};

struct Received {
  std::string method;
  std::string target;
  unsigned version = 0;
  /// Every field but the framing ones, in order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keep_alive = false;
  bool operator==(const Received&) const = default;
};

struct Connection {
  std::vector<Received> requests;
  /// Nothing after a request that closes the connection, else the fault.
  boost::system::error_code end;
};

int how_it_ended(const boost::system::error_code& end) {
  if (!end) return 0;
  return end == http::error::end_of_stream ? 1 : 2;
}

bool starts_with(const std::vector<Received>& all, const std::vector<Received>& first) {
  return first.size() <= all.size() && std::equal(first.begin(), first.end(), all.begin());
}

// The same requests, ended the same way. Two leeways, both the parser's:
// which fault ends a malformed stream may depend on how its bytes arrive
// (it judges a start line as soon as the line is whole, but once it has
// waited for more bytes it waits for the end of the head); and its head
// limit leaves the start line out when the head arrives at once, so a head
// just over the limit may pass then and fail in pieces.
bool same_reading(const Connection& a, const Connection& b) {
  if (a.end == http::error::header_limit) return starts_with(b.requests, a.requests);
  if (b.end == http::error::header_limit) return starts_with(a.requests, b.requests);
  return a.requests == b.requests && how_it_ended(a.end) == how_it_ended(b.end);
}

bool is_framing(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding;
}

Received checked_request(const RequestParser& parser, bool keep_alive) {
  const WireRequest& request = parser.get();
  FUZZ_CHECK(request.version() == 10 || request.version() == 11);
  const bool has_length = request.find(http::field::content_length) != request.end();
  const bool has_coding = request.find(http::field::transfer_encoding) != request.end();
  FUZZ_CHECK(!(has_length && has_coding));
  if (const auto length = parser.content_length()) FUZZ_CHECK(request.body().size() == *length);

  Received received{std::string(request.method_string()),
                    std::string(request.target()),
                    request.version(),
                    {},
                    request.body(),
                    keep_alive};
  for (const auto& field : request) {
    if (!is_framing(field.name())) received.fields.emplace_back(field.name_string(), field.value());
  }
  return received;
}

// `head_limit` 0 leaves the parser's own limit.
Awaitable<void> read_connection(ByteStream& stream, ReadLimits limits, std::uint32_t head_limit, Connection& out) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    if (head_limit != 0) parser.header_limit(head_limit);
    const ReadOutcome read = co_await read_request(stream, buffer, parser, limits);
    if (read.fault) {
      out.end = read.fault;
      co_return;
    }
    out.requests.push_back(checked_request(parser, read.keep_alive));
    if (!read.keep_alive) co_return;
  }
}

Connection read_all(std::string_view input, std::size_t piece, ReadLimits limits = {}, std::uint32_t head_limit = 0) {
  static asio::io_context io;
  io.restart();
  ByteStream stream(io, input, piece);
  Connection connection;
  asio::co_spawn(io, read_connection(stream, limits, head_limit, connection), [](std::exception_ptr escaped) {
    if (escaped) std::rethrow_exception(escaped);
  });
  io.run();
  return connection;
}

// The request again, framed by its length alone.
std::string written_out(const Received& request) {
  std::string out = request.method + " " + request.target + (request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : request.fields) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  return out + request.body;
}

// Reading with a body limit: the same requests up to the first whose body
// is over it, where the reading stops with body_limit; without such a
// request, the same reading.
void check_body_limit(const Connection& unlimited, const Connection& limited, std::uint64_t limit) {
  if (limited.end != http::error::body_limit) {
    FUZZ_CHECK(same_reading(unlimited, limited));
    return;
  }
  FUZZ_CHECK(starts_with(unlimited.requests, limited.requests));
  const std::size_t stopped_at = limited.requests.size();
  // The request it stopped at may also be one the unlimited reading refused.
  FUZZ_CHECK(stopped_at == unlimited.requests.size() || unlimited.requests[stopped_at].body.size() > limit);
}

void read_and_check(std::string_view input) {
  const Connection at_once = read_all(input, input.size() + 1);
  // Timeouts that never expire: the reads race their deadlines and win.
  const ReadLimits patient{.idle_timeout_ms = 3'600'000, .head_timeout_ms = 3'600'000, .body_timeout_ms = 3'600'000};
  const Connection in_pieces = read_all(input, 1 + input.size() % 17, patient);
  FUZZ_CHECK(same_reading(at_once, in_pieces));

  const std::uint64_t body_limit = 1 + input.size() % 32;
  const Connection limited = read_all(input, input.size() + 1, ReadLimits{.max_body_bytes = body_limit});
  check_body_limit(at_once, limited, body_limit);
  for (const Received& request : limited.requests) FUZZ_CHECK(request.body.size() <= body_limit);

  for (const Received& request : at_once.requests) {
    // Written out, a head may grow past the limit it passed.
    const Connection again = read_all(written_out(request), SIZE_MAX, {}, 1024 * 1024);
    FUZZ_CHECK(again.requests.size() == 1 && again.requests.front() == request);
  }
}

}  // namespace
}  // namespace ombrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrel::read_and_check(ombrel::fuzz::whole_input(data, size));
  return 0;
}
