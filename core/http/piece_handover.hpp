#pragma once
// Where a producer that runs on another thread (an async generator on an
// event loop) hands the pieces of a streamed body to the server's writer.
//
// The producer makes the next piece only once the last one is on the
// socket: at once when it wrote the piece itself (see `write_directly`),
// else when the writer, having written it, asks for the next (`take` then
// says to wake the producer). A writer that finds nothing waits on an
// outcome the next `put` completes, so an idle stream holds no thread, and
// an event crosses threads once (the producer's thread to the writer's), or
// not at all when the producer writes it itself.
//
// Every member is thread-safe; completions run outside the lock.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "core/base/unique_function.hpp"
#include "core/http/body_stream.hpp"
#include "core/http/pending_response.hpp"

namespace ombrel {

class PieceHandover {
 public:
  enum class Put {
    /// Written to the socket (or nothing to write): the producer goes on.
    room,
    /// Handed to the writer: the producer waits until `take` says to wake it.
    full,
    /// The writer stopped: the producer should end (the piece is dropped).
    stop,
  };

  /// Hands over a piece of body (data). Called by the producer.
  Put put(Response piece);

  /// The producer is done: `last` (an end or a failed piece) is its last
  /// word, unless one came already; a stopping writer's wait completes.
  void finish(Response last);

  struct Taken {
    /// The piece, or an outcome the producer completes.
    PendingResponse piece;
    /// The producer waits for room and should be woken now.
    bool wake_producer = false;
  };
  /// The next piece for the writer. Never called while the last outcome it
  /// returned is still open, nor after the last piece.
  Taken take();

  /// The writer gives up an open take (its client left, or its server is
  /// going away without closing the stream): a later piece stays queued,
  /// and the producer is told to stop (see `on_abandon`).
  void abandon(const ExternalOutcome* reader);

  /// What stops the producer when a take is abandoned; run once at most,
  /// dropped when the producer finishes.
  void on_abandon(UniqueFunction<void()> stop_producer);

  /// The writer stops: queued pieces are dropped, and `put` says stop from
  /// now on. An outcome completed once the producer finished; none when it
  /// already has.
  std::shared_ptr<ExternalOutcome> stop();

  /// While the writer waits, `put` writes through `writer` (see
  /// BodyStream::write_directly); null takes it back.
  void write_directly(DirectWriter* writer);

 private:
  std::mutex mutex_;
  std::deque<Response> pieces_;
  std::shared_ptr<ExternalOutcome> reader_;
  std::shared_ptr<ExternalOutcome> stopping_;
  DirectWriter* direct_ = nullptr;
  UniqueFunction<void()> stop_producer_;
  bool room_wanted_ = false;
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace ombrel
