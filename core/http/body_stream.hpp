#pragma once
// A response body that a producer hands over piece by piece (a large export,
// tokens as a model makes them, server-sent events) instead of whole.
//
// The server pulls one piece at a time, and asks for the next only once the
// previous one went to the socket: a producer never runs ahead of its
// client. Each pull is a PendingResponse, so a producer runs wherever a
// handler would (a step on a worker, or an outcome another event loop
// delivers), and the piece travels in its Response (see the piece helpers).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/pending_response.hpp"

namespace ombrel {

/// Writes pieces of a body straight to the client from the thread that made
/// them, while the server's writer waits for the next piece: an event of an
/// idle stream then needs no other thread.
class DirectWriter {
 public:
  struct Written {
    /// False: the writer is writing itself; hand the piece to it instead.
    bool taken = true;
    /// The framed bytes the socket did not take, for the writer to finish.
    std::string rest;
  };

  /// Frames `piece` (not empty) and writes what the socket takes at once.
  virtual Written write(std::string_view piece) = 0;

 protected:
  ~DirectWriter() = default;
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;

  /// The next piece. Never called again after a piece that ends the stream,
  /// nor while a pull is still open.
  virtual PendingResponse next() = 0;

  /// Ends the producer before its end (its cleanup runs): the client went
  /// away, the request was HEAD, or the body could not be written. Called at
  /// most once, never while a pull is open, never after the stream ended.
  virtual PendingResponse close() = 0;

  /// While a pull stays open this long (milliseconds), the server writes
  /// `keepalive_piece()` and waits on: proxies and browsers keep an idle
  /// event stream open. 0: never.
  virtual std::uint64_t keepalive_ms() const noexcept { return 0; }
  /// Bytes that mean nothing to the client (an event-stream comment).
  virtual std::string_view keepalive_piece() const noexcept { return {}; }

  /// Lets a producer that runs on a thread of its own write pieces through
  /// `writer` while a pull is open; null takes it back, and once that call
  /// returns no write through it is running or will start. Ignored by
  /// producers that run on the server's workers.
  virtual void write_directly(DirectWriter* /*writer*/) {}
};

/// What a pulled piece says.
enum class PieceKind {
  /// Bytes of the body (possibly none).
  data,
  /// The producer is done; the body is complete.
  end,
  /// The producer failed; the body stays incomplete and the text says why.
  failed,
  /// Bytes already framed for the wire (the rest of a direct write).
  framed,
};

/// A piece of body bytes.
Response data_piece(std::string bytes);
/// The end of the body.
Response end_piece();
/// A failure of the producer, told by `text` (printed by the server).
Response failed_piece(std::string text);
/// Bytes framed already, written as they are.
Response framed_piece(std::string bytes);

/// The kind of a pulled piece; a Response made otherwise (a producer step
/// that failed and was answered with the fallback 500) reads as failed.
PieceKind piece_kind(const Response& piece) noexcept;

/// Whether a streamed body keeps the length its head announced: after `sent`
/// bytes, the stream ended (`ended`) or handed over `next` more bytes. The
/// failure's text when it broke the length; none when it holds (or no
/// length was announced).
std::optional<std::string> announced_length_fault(std::optional<std::uint64_t> announced, std::uint64_t sent,
                                                  std::uint64_t next, bool ended);

}  // namespace ombrel
