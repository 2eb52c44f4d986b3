/*
 * Tests PieceHandover, where a producer puts body pieces and a writer takes them. take hands back
 * a queued piece as ready, or else an external wait that the next put or finish completes; put
 * answers full, room or stop; finish records the end or a failure once; stop and abandon let the
 * writer end production. With a DirectWriter set, a put can go straight to the socket while the
 * writer waits.
 */
#include "core/http/piece_handover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/http/body_stream.hpp"

namespace ombrel {
namespace {

using Put = PieceHandover::Put;

// What a writer's wait received, if anything yet.
struct Waiting {
  // Moved out of the pending wait; the callback captures this, so a Waiting stays where it was
  // built while the outcome can still complete.
  std::shared_ptr<ExternalOutcome> outcome;
  std::optional<Response> received;

  explicit Waiting(PendingResponse pending) : outcome(std::move(pending.external())) {
    outcome->wait([this](PendingResponse next) { received = std::move(next.response()); });
  }
};

// Reads the body of a piece that is already ready.
std::string body_of(PendingResponse pending) { return pending.response().body; }

TEST(PieceHandover, TheProducerWaitsUntilTheWriterAsksForMoreAfterWritingAPiece) {
  PieceHandover handover;
  PieceHandover::Taken taken = handover.take();
  ASSERT_TRUE(taken.piece.is_external());
  // Nothing has been handed over yet, so there is no producer to wake.
  EXPECT_FALSE(taken.wake_producer);
  Waiting writer(std::move(taken.piece));
  EXPECT_EQ(handover.put(data_piece("a")), Put::full);
  ASSERT_TRUE(writer.received);
  EXPECT_EQ(writer.received->body, "a");
  // Taking again after a piece was delivered means the writer asks for more, so the producer is to
  // be woken.
  PieceHandover::Taken again = handover.take();  // "a" is written
  EXPECT_TRUE(again.wake_producer);
  EXPECT_TRUE(again.piece.is_external());
}

TEST(PieceHandover, APiecePutWhileTheWriterIsBusyWaitsForItInOrderWithTheEnd) {
  PieceHandover handover;
  EXPECT_EQ(handover.put(data_piece("a")), Put::full);
  handover.finish(end_piece());
  PieceHandover::Taken first = handover.take();
  // The queued piece is only being handed over now, so this take wakes no producer.
  EXPECT_FALSE(first.wake_producer);  // "a" is not written yet
  EXPECT_EQ(body_of(std::move(first.piece)), "a");
  PieceHandover::Taken last = handover.take();
  ASSERT_TRUE(last.piece.is_ready());
  EXPECT_EQ(piece_kind(last.piece.response()), PieceKind::end);
}

TEST(PieceHandover, AFailureReachesAWaitingWriterAndOnlyTheFirstLastWordCounts) {
  PieceHandover handover;
  Waiting writer(handover.take().piece);
  // The failure completes the waiting writer; the later end_piece is ignored, and any put
  // afterwards gets stop.
  handover.finish(failed_piece("boom"));
  handover.finish(end_piece());
  ASSERT_TRUE(writer.received);
  EXPECT_EQ(piece_kind(*writer.received), PieceKind::failed);
  EXPECT_EQ(handover.put(data_piece("late")), Put::stop);
}

TEST(PieceHandover, AStoppedWriterStopsTheProducerAndLearnsWhenItFinished) {
  PieceHandover handover;
  EXPECT_EQ(handover.put(data_piece("a")), Put::full);
  std::shared_ptr<ExternalOutcome> stopping = handover.stop();
  ASSERT_TRUE(stopping);
  std::optional<Response> told;
  stopping->wait([&](PendingResponse next) { told = std::move(next.response()); });
  // After stop, puts are refused, but the stop wait completes only when the producer calls finish.
  EXPECT_EQ(handover.put(data_piece("b")), Put::stop);
  EXPECT_FALSE(told);
  handover.finish(end_piece());
  EXPECT_TRUE(told);
  EXPECT_EQ(handover.stop(), nullptr);  // finished already: nothing to wait for
}

TEST(PieceHandover, AnAbandonedWaitStopsTheProducerOnceAndLeavesTheNextPieceQueued) {
  PieceHandover handover;
  int stops = 0;
  handover.on_abandon([&] { ++stops; });
  PieceHandover::Taken taken = handover.take();
  const ExternalOutcome* reader = taken.piece.external().get();
  // Abandoning the same reader twice runs the on_abandon callback once.
  handover.abandon(reader);
  handover.abandon(reader);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(handover.put(data_piece("a")), Put::full);
  // The abandoned wait no longer receives pieces, so "a" stays queued for the next take.
  EXPECT_EQ(body_of(handover.take().piece), "a");
}

// Takes the first `room` bytes of what it is given, or refuses while busy.
struct FakeSocket final : DirectWriter {
  std::size_t room = 1000;
  bool busy = false;
  std::string wire;
  // The first field of Written says whether the call was accepted, the second holds the bytes
  // there was no room for.
  Written write(std::string_view piece) override {
    if (busy) return Written{false, {}};
    const std::size_t taken = std::min(room, piece.size());
    wire.append(piece.substr(0, taken));
    room -= taken;
    return Written{true, std::string(piece.substr(taken))};
  }
};

TEST(PieceHandover, AWaitingWriterLetsTheProducerWriteAndFinishesWhatTheSocketLeft) {
  PieceHandover handover;
  FakeSocket socket;
  socket.room = 5;
  handover.write_directly(&socket);
  Waiting writer(handover.take().piece);
  // The socket had room for all of "abc", so put reports room and the writer is not woken.
  EXPECT_EQ(handover.put(data_piece("abc")), Put::room);
  EXPECT_FALSE(writer.received);  // written by the producer: the writer waits on
  // Only "de" fits in the two bytes left; the rest, "fg", reaches the writer as a framed piece and
  // completes its wait.
  EXPECT_EQ(handover.put(data_piece("defg")), Put::full);
  ASSERT_TRUE(writer.received);
  EXPECT_EQ(piece_kind(*writer.received), PieceKind::framed);
  EXPECT_EQ(socket.wire + writer.received->body, "abcdefg");
  // Not waiting now: the next piece queues for the writer.
  EXPECT_EQ(handover.put(data_piece("h")), Put::full);
  EXPECT_EQ(socket.wire, "abcde");
}

TEST(PieceHandover, ABusyOrTakenBackDirectWriterLeavesPiecesToTheWriter) {
  PieceHandover handover;
  FakeSocket socket;
  socket.busy = true;
  handover.write_directly(&socket);
  Waiting first(handover.take().piece);
  // A busy socket refuses, so the piece reaches the writer as a plain data piece.
  EXPECT_EQ(handover.put(data_piece("a")), Put::full);
  ASSERT_TRUE(first.received);
  EXPECT_EQ(piece_kind(*first.received), PieceKind::data);
  socket.busy = false;
  // With the direct writer cleared, pieces go to the writer even though the socket is free again.
  handover.write_directly(nullptr);
  Waiting second(handover.take().piece);
  EXPECT_EQ(handover.put(data_piece("b")), Put::full);
  ASSERT_TRUE(second.received);
  EXPECT_EQ(second.received->body, "b");
  EXPECT_EQ(socket.wire, "");
}

}  // namespace
}  // namespace ombrel
