#include "core/http/piece_handover.hpp"

#include <utility>


namespace ombrel {

namespace {
// Pieces that may wait untaken before the producer waits too: one, so the
// producer makes the next piece while the writer writes this one, and runs
// no further ahead of a client that does not read.
constexpr std::size_t kMostWaiting = 1;
}  // namespace

PieceHandover::Put PieceHandover::put(Response piece) {
  std::shared_ptr<ExternalOutcome> reader;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || finished_) return Put::stop;
    if (piece.body.empty()) return Put::room;  // nothing to write
    if (reader_ && direct_ != nullptr) {
      // Under the lock: the writer's taking back of `direct_` waits for it.
      DirectWriter::Written written = direct_->write(piece.body);
      if (written.taken && written.rest.empty()) return Put::room;  // the writer goes on waiting
      if (written.taken) piece = framed_piece(std::move(written.rest));
    }
    if (!reader_) {
      pieces_.push_back(std::move(piece));
      if (pieces_.size() < kMostWaiting) return Put::room;
      room_wanted_ = true;
      return Put::full;
    }
    reader = std::move(reader_);
  }
  reader->complete(PendingResponse::ready(std::move(piece)));
  return Put::room;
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
    if (room_wanted_ && pieces_.size() < kMostWaiting) {
      room_wanted_ = false;
      taken.wake_producer = true;
    }
    return taken;
  }
  if (finished_) return Taken{PendingResponse::ready(failed_piece("the stream's producer already ended")), false};
  reader_ = std::make_shared<ExternalOutcome>();
  return Taken{PendingResponse::external(reader_), false};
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

bool PieceHandover::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace ombrel
