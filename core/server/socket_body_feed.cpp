/*
 * Streams a request body to a handler one chunk per request. The handler calls `want` with a
 * callback, which is stored and wakes `serve` through a one-slot channel. `serve`, on the
 * connection's strand, reads until some bytes parse, then hands them over through `answer`, which
 * calls the stored callback outside the lock. An empty chunk means the body ended. After `fail` or
 * `close`, any pending want and every later one gets a failed chunk at once.
 */
#include "core/server/socket_body_feed.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace ombrel {

namespace {

// Lets each await hand back its error code in a tuple instead of throwing.
constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

BodyChunk failed_chunk(std::string why) { return BodyChunk{BodyChunk::Kind::failed, std::move(why)}; }

// Why a body could not be read, as its reader is told.
std::string read_failure(const boost::system::error_code& fault) {
  if (fault == boost::beast::http::error::body_limit) return "the request body is larger than the route allows";
  if (fault == body_stalled()) return "the client stopped sending the request body";
  if (fault == boost::beast::http::error::end_of_stream || fault == boost::beast::http::error::partial_message) {
    return "the client closed the connection before the end of the request body";
  }
  return "the request body could not be read: " + fault.message();
}

}  // namespace

void SocketBodyFeed::want(Deliver deliver) {
  std::unique_lock lock(mutex_);
  // Precedence: a body read whole answers with the empty end chunk unless the feed failed. A
  // second want while one is pending fails without replacing the first. Otherwise the stored
  // failure is returned.
  if (state_ != State::open || ended_ || waiting_) {
    BodyChunk known = ended_ && state_ != State::failed ? BodyChunk{}
                      : waiting_                        ? failed_chunk("another read of the body is still waiting")
                                                        : failed_chunk(failure_);
    lock.unlock();
    deliver(std::move(known));
    return;
  }
  waiting_ = std::move(deliver);
  // Holds one wake-up (a full channel already has `serve` coming); without
  // `serve` running yet, it looks at the open want when it starts.
  if (wake_ != nullptr) wake_->try_send(boost::system::error_code{});
}

void SocketBodyFeed::answer(BodyChunk chunk) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock but called outside it, so a callback that calls `want` again does not
    // deadlock on the non-recursive mutex.
    deliver = std::move(waiting_);
  }
  if (deliver) deliver(std::move(chunk));
}

void SocketBodyFeed::fail(std::string why) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept; a closed feed keeps its own message.
    if (state_ == State::open) {
      state_ = State::failed;
      failure_ = why;
    }
  }
  answer(failed_chunk(std::move(why)));
}

Awaitable<void> SocketBodyFeed::serve(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                      RequestParser& parser, const ReadLimits& limits, const HeadOutcome& head) {
  std::string& text = parser.get().body();
  // Stops the reading once a read parsed some bytes: one chunk per want.
  auto chunk_ready = [&text]() { return text.empty() ? boost::system::error_code{} : pause_reading(); };
  WakeUps wanted(co_await boost::asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    wake_ = &wanted;
    // A want made before `serve` started is already pending, so its wake-up is queued now.
    if (waiting_) wanted.try_send(boost::system::error_code{});
  }
  // However `serve` ends (cancelled, or its frame destroyed with the server),
  // no want reaches the channel after it.
  struct Unhook {
    SocketBodyFeed& feed;
    ~Unhook() {
      std::lock_guard lock(feed.mutex_);
      feed.wake_ = nullptr;
    }
  } unhook{*this};
  for (;;) {
    auto [cancelled] = co_await wanted.async_receive(as_tuple_awaitable);
    if (cancelled) co_return;  // the handler is done
    {
      std::lock_guard lock(mutex_);
      // A wake whose want was already answered by `fail` or `close` is skipped.
      if (state_ != State::open || !waiting_) continue;
    }
    if (parser.is_done()) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      answer(BodyChunk{});
      continue;
    }
    // `continue_sent_` is touched only on the strand, so it needs no lock.
    if (head.expects_continue && !continue_sent_) {
      continue_sent_ = true;
      if (auto error = co_await send_continue(socket)) {
        fail(read_failure(error));
        continue;
      }
    }
    const auto fault = co_await read_request_body(socket, buffer, parser, limits, head, chunk_ready);
    // `pause_reading` is `chunk_ready` stopping the read after bytes parsed, not a fault.
    if (fault && fault != pause_reading()) {
      if (fault == boost::asio::error::operation_aborted) co_return;
      fail(read_failure(fault));
      continue;
    }
    // A read that ended without pausing and left no text means the parser reached the end of the
    // body.
    if (text.empty()) {  // the body ended with this read
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      answer(BodyChunk{});
      continue;
    }
    // `exchange` leaves `text` empty, so the next read's `chunk_ready` starts fresh.
    answer(BodyChunk{BodyChunk::Kind::data, std::exchange(text, std::string())});
  }
}

bool SocketBodyFeed::close(const RequestParser& parser) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) {
      state_ = State::closed;
      failure_ = "the request was already answered";
    }
  }
  // Answers a want still pending, even if the feed had already failed.
  answer(failed_chunk("the request was already answered"));
  return parser.is_done();
}

}  // namespace ombrel
