#include "core/http/piece_handover.hpp"

#include <utility>


namespace ombrel {


PieceHandover::Put PieceHandover::put(Response piece) {
  std::shared_ptr<ExternalOutcome> reader;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || finished_) return Put::stop;
    if (piece.body.empty()) return Put::room;  // nothing to write
    if (reader_ && direct_ != nullptr) {
      // Under the lock: the writer's taking back of `direct_` waits for it.
      DirectWriter::Written written = direct_->write(piece.body);
      if (written.taken && written.rest.empty()) return Put::room;  // on the socket: the producer goes on
      if (written.taken) piece = framed_piece(std::move(written.rest));
    }
    // The writer has the piece to write: the producer waits until it asks
    // for the next one.
    room_wanted_ = true;
    if (!reader_) {
      pieces_.push_back(std::move(piece));
      return Put::full;
    }
    reader = std::move(reader_);
  }
  reader->complete(PendingResponse::ready(std::move(piece)));
  return Put::full;
}

void PieceHandover::finish(Response last) {
  std::shared_ptr<ExternalOutcome> reader;
  std::shared_ptr<ExternalOutcome> stopping;
  UniqueFunction<void()> unused;  // dropped outside the lock
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    unused = std::move(stop_producer_);
    room_wanted_ = false;
    stopping = std::move(stopping_);
    if (!stopped_) {
      if (reader_) {
        reader = std::move(reader_);
      } else {
        pieces_.push_back(std::move(last));
      }
    }
  }
  if (reader) reader->complete(PendingResponse::ready(std::move(last)));
  if (stopping) stopping->complete(PendingResponse::ready(end_piece()));
}

PieceHandover::Taken PieceHandover::take() {
  std::lock_guard lock(mutex_);
  if (!pieces_.empty()) {
    Taken taken{PendingResponse::ready(std::move(pieces_.front())), false};
    pieces_.pop_front();
    return taken;
  }
  if (finished_) return Taken{PendingResponse::ready(failed_piece("the stream's producer already ended")), false};
  // Every piece handed over is written now: the producer may make the next.
  const bool wake = std::exchange(room_wanted_, false);
  reader_ = std::make_shared<ExternalOutcome>();
  return Taken{PendingResponse::external(reader_), wake};
}

void PieceHandover::abandon(const ExternalOutcome* reader) {
  UniqueFunction<void()> stop_producer;
  {
    std::lock_guard lock(mutex_);
    if (reader_.get() == reader) reader_.reset();
    stop_producer = std::move(stop_producer_);
  }
  if (stop_producer) stop_producer();
}

void PieceHandover::on_abandon(UniqueFunction<void()> stop_producer) {
  std::lock_guard lock(mutex_);
  if (!finished_) stop_producer_ = std::move(stop_producer);
}

std::shared_ptr<ExternalOutcome> PieceHandover::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  pieces_.clear();
  reader_.reset();
  if (finished_) return nullptr;
  if (!stopping_) stopping_ = std::make_shared<ExternalOutcome>();
  return stopping_;
}

void PieceHandover::write_directly(DirectWriter* writer) {
  std::lock_guard lock(mutex_);
  direct_ = writer;
}

}  // namespace ombrel
