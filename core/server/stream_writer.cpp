#include "core/server/stream_writer.hpp"

#include <array>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include "core/server/steps.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What a client may send while a body streams to it (a pipelined request)
// before the connection stops reading until the body is done.
constexpr std::size_t kMostReadWhileStreaming = 64 * 1024;

constexpr std::string_view kLastChunk = "0\r\n\r\n";

constexpr std::size_t kWatchReadSize = 512;

struct OpenPull;
class SocketDirectWriter;

// Shared by the writer and the watcher, which run on one strand.
struct Pump {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  BodyStream& stream;
  StreamFraming framing;
  std::optional<std::uint64_t> announced_length;
  bool writer_done = false;
  bool client_gone = false;
  // Whether the producer is done with (ended or failed by itself).
  bool producer_finished = false;
  StreamEnd end;
  // A pull running on its own (see pull_with_keepalive), until its piece is in.
  std::shared_ptr<OpenPull> open_pull;
  // Set while the producer may write pieces itself.
  SocketDirectWriter* direct = nullptr;
};

void append_hex(std::string& out, std::size_t value) {
  std::array<char, 16> digits;
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// Writes pieces from the producer's thread while the writer waits for one
// (see DirectWriter): a non-blocking send of the framed piece; what the
// socket does not take goes back to the writer, which writes it in order.
// Keep-alive writes of the writer hold it off.
class SocketDirectWriter final : public DirectWriter {
 public:
  SocketDirectWriter(tcp::socket& socket, StreamFraming framing) : handle_(socket.native_handle()), framing_(framing) {}

  Written write(std::string_view piece) override {
    std::lock_guard lock(mutex_);
    if (writer_writing_) return Written{false, {}};
    std::string head;
    if (framing_ == StreamFraming::chunked) {
      append_hex(head, piece.size());
      head += "\r\n";
    }
    const std::string_view tail = framing_ == StreamFraming::chunked ? std::string_view("\r\n", 2) : std::string_view();
    std::array<iovec, 3> parts{iovec{head.data(), head.size()}, iovec{const_cast<char*>(piece.data()), piece.size()},
                               iovec{const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t sent = -1;
    do {
      sent = ::sendmsg(handle_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const std::size_t total = head.size() + piece.size() + tail.size();
    if (sent > 0) last_write_ = std::chrono::steady_clock::now();
    if (sent == static_cast<ssize_t>(total)) return Written{};
    // The writer finishes it (and finds out about a failed socket itself).
    std::string framed = head;
    framed.append(piece);
    framed.append(tail);
    framed.erase(0, sent > 0 ? static_cast<std::size_t>(sent) : 0);
    return Written{true, std::move(framed)};
  }

  /// The writer writes itself (a keep-alive piece) until `end_own_write`.
  void begin_own_write() {
    std::lock_guard lock(mutex_);
    writer_writing_ = true;
  }
  void end_own_write() {
    std::lock_guard lock(mutex_);
    writer_writing_ = false;
  }
  /// When a piece last went out this way.
  std::chrono::steady_clock::time_point last_write() {
    std::lock_guard lock(mutex_);
    return last_write_;
  }

 private:
  const int handle_;
  const StreamFraming framing_;
  std::mutex mutex_;
  bool writer_writing_ = false;
  std::chrono::steady_clock::time_point last_write_{};
};

StreamEnd failure(std::string text) { return StreamEnd{StreamEnd::Kind::failed, std::move(text)}; }

// Writes one piece; false when the socket refused it.
Awaitable<bool> write_piece(Pump& pump, const std::string& bytes, std::string& frame) {
  std::array<asio::const_buffer, 3> pieces;
  std::size_t count = 0;
  if (pump.framing == StreamFraming::chunked) {
    frame.clear();
    append_hex(frame, bytes.size());
    frame += "\r\n";
    pieces[count++] = asio::buffer(frame);
    pieces[count++] = asio::buffer(bytes);
    pieces[count++] = asio::buffer("\r\n", 2);
  } else {
    pieces[count++] = asio::buffer(bytes);
  }
  auto [error, written] = co_await asio::async_write(pump.socket, std::span(pieces.data(), count), as_tuple_awaitable);
  co_return !error;
}

// A pull that may outlast keep-alive intervals: it runs on its own, and the
// writer wakes at each interval to write the keep-alive piece meanwhile.
struct OpenPull {
  explicit OpenPull(const asio::any_io_executor& executor) : wake(executor) {}
  std::optional<Response> piece;
  asio::steady_timer wake;
  asio::cancellation_signal cancel;
};

Awaitable<Response> pull_with_keepalive(Pump& pump, std::string& frame) {
  PendingResponse next = pump.stream.next();
  if (next.is_ready()) co_return std::move(next.response());  // a piece made ahead
  const std::uint64_t interval_ms = pump.stream.keepalive_ms();
  if (interval_ms == 0) co_return co_await finish_pending(std::move(next));
  const auto executor = co_await asio::this_coro::executor;
  auto pull = std::make_shared<OpenPull>(executor);
  // A sync producer's step runs off this strand, so that keep-alive pieces
  // go out while it blocks between events.
  asio::co_spawn(
      executor,
      [pull, next = std::move(next)]() mutable -> Awaitable<void> {
        Response piece = co_await finish_pending(std::move(next), StepPlace::any_worker);
        pull->piece.emplace(std::move(piece));
        pull->wake.cancel();
      },
      asio::bind_cancellation_slot(pull->cancel.slot(), asio::detached));
  pump.open_pull = pull;
  // The writer's own cancellation (the client left) reaches the pull too.
  struct CancelOnExit {
    std::shared_ptr<OpenPull> pull;
    ~CancelOnExit() {
      if (!pull->piece) pull->cancel.emit(asio::cancellation_type::all);
    }
  } cancel_on_exit{pull};
  const std::string keepalive(pump.stream.keepalive_piece());
  const std::chrono::milliseconds interval(interval_ms);
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (pull->piece) break;
    pull->wake.expires_at(due);
    (void)co_await pull->wake.async_wait(as_tuple_awaitable);
    if (pull->piece) break;
    if (pump.client_gone) co_return Response::internal_server_error();
    // Pieces the producer wrote itself keep the connection alive too.
    const auto now = std::chrono::steady_clock::now();
    if (pump.direct != nullptr && now < pump.direct->last_write() + interval) {
      due = pump.direct->last_write() + interval;
      continue;
    }
    if (pump.direct != nullptr) pump.direct->begin_own_write();
    const bool written = co_await write_piece(pump, keepalive, frame);
    if (pump.direct != nullptr) pump.direct->end_own_write();
    if (!written) {
      pump.client_gone = true;
      co_return Response::internal_server_error();
    }
    due = std::chrono::steady_clock::now() + interval;
  }
  pump.open_pull.reset();
  co_return std::move(*pull->piece);
}

Awaitable<StreamEnd> pull_and_write(Pump& pump) {
  std::uint64_t sent = 0;
  std::string frame;
  for (;;) {
    Response piece = co_await pull_with_keepalive(pump, frame);
    if (pump.client_gone) co_return StreamEnd{StreamEnd::Kind::client_gone, {}};
    const PieceKind kind = piece_kind(piece);
    if (kind == PieceKind::failed) {
      pump.producer_finished = true;
      co_return failure(piece.headers.size() == 1 ? std::move(piece.body) : "the stream's producer failed");
    }
    if (kind == PieceKind::end) {
      pump.producer_finished = true;
      if (auto fault = announced_length_fault(pump.announced_length, sent, 0, true)) co_return failure(*fault);
      if (pump.framing == StreamFraming::chunked) {
        auto [error, written] = co_await asio::async_write(pump.socket, asio::buffer(kLastChunk), as_tuple_awaitable);
        if (error) co_return StreamEnd{StreamEnd::Kind::client_gone, {}};
      }
      co_return StreamEnd{};
    }
    if (kind == PieceKind::framed) {  // the rest of a piece the producer began to write
      auto [error, written] = co_await asio::async_write(pump.socket, asio::buffer(piece.body), as_tuple_awaitable);
      if (error) co_return StreamEnd{StreamEnd::Kind::client_gone, {}};
      continue;
    }
    if (piece.body.empty()) continue;  // an empty chunk would end a chunked body
    if (auto fault = announced_length_fault(pump.announced_length, sent, piece.body.size(), false)) {
      co_return failure(*fault);
    }
    if (!co_await write_piece(pump, piece.body, frame)) co_return StreamEnd{StreamEnd::Kind::client_gone, {}};
    sent += piece.body.size();
  }
}

Awaitable<void> writer(Pump& pump) {
  try {
    pump.end = co_await pull_and_write(pump);
  } catch (const boost::system::system_error&) {
    // The watcher saw the client go and cancelled this branch mid-write.
    pump.end = StreamEnd{StreamEnd::Kind::client_gone, {}};
  }
  pump.writer_done = true;
}

// Reads the connection while the body streams: a close or a reset ends the
// stream at once instead of at the next write.
Awaitable<void> watcher(Pump& pump) {
  while (!pump.writer_done) {
    if (pump.buffer.size() >= kMostReadWhileStreaming) {
      // Enough read ahead: wait, unread, for the writer to finish.
      asio::steady_timer parked(pump.socket.get_executor(), asio::steady_timer::time_point::max());
      co_await parked.async_wait(as_tuple_awaitable);
      co_return;
    }
    // Small reads: this mostly waits for a close, and a long-lived stream
    // should not hold a large buffer for it.
    auto [error, n] = co_await pump.socket.async_read_some(pump.buffer.prepare(kWatchReadSize), as_tuple_awaitable);
    if (!error) pump.buffer.commit(n);
    if (pump.writer_done) co_return;
    if (error) {
      pump.client_gone = true;
      co_return;
    }
  }
}

Awaitable<StreamEnd> pump_on_strand(Pump& pump) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (writer(pump) || watcher(pump));
  // A pull still running (a sync producer inside next()) finishes before
  // the producer may be closed: it is closed once that call returns.
  if (const auto open = std::move(pump.open_pull)) {
    while (!open->piece) {
      open->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await open->wake.async_wait(as_tuple_awaitable);
    }
  }
  if (first.index() == 1) co_return StreamEnd{StreamEnd::Kind::client_gone, {}};
  co_return std::move(pump.end);
}

}  // namespace

Awaitable<StreamEnd> write_stream_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                       std::shared_ptr<BodyStream> stream, StreamFraming framing,
                                       std::optional<std::uint64_t> announced_length) {
  Pump pump{socket, buffer, *stream, framing, announced_length, false, false, false, {}, nullptr, nullptr};
  // A body of announced length is counted by the writer alone.
  std::optional<SocketDirectWriter> direct;
  if (!announced_length) {
    direct.emplace(socket, framing);
    pump.direct = &*direct;
    stream->write_directly(pump.direct);
  }
  // Taken back before this frame (and the socket) can go, however it ends.
  struct TakeBack {
    BodyStream& stream;
    bool installed;
    ~TakeBack() {
      if (installed) stream.write_directly(nullptr);
    }
  } take_back{*stream, pump.direct != nullptr};
  // The writer and the watcher cancel each other: one strand keeps that off
  // other threads.
  StreamEnd end = co_await asio::co_spawn(asio::make_strand(socket.get_executor()), pump_on_strand(pump),
                                          asio::use_awaitable);
  if (take_back.installed) {
    stream->write_directly(nullptr);
    take_back.installed = false;
  }
  if (!pump.producer_finished) (void)co_await finish_pending(stream->close());
  co_return end;
}

Awaitable<void> close_unread_stream(std::shared_ptr<BodyStream> stream) {
  (void)co_await finish_pending(stream->close());
}

}  // namespace ombrel
