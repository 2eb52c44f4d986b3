#pragma once
// The connection's side of a streamed request body: it reads the next chunk
// off the socket when the handler asks for one, and only then. Server
// sources only (Boost).

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/http/body_feed.hpp"
#include "core/server/awaitable.hpp"
#include "core/server/read_limits.hpp"
#include "core/server/request_parser.hpp"

namespace ombrel {

class SocketBodyFeed final : public BodyFeed {
 public:
  SocketBodyFeed() = default;

  void want(Deliver deliver) override;

  /// Answers the handler's wants from the socket until cancelled (it never
  /// ends by itself: run it against the handler, which ends it). The interim
  /// 100 goes out before the first read when the client waits for it. Runs
  /// on the connection's strand; `parser` has read the head.
  Awaitable<void> serve(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                        RequestParser& parser, const ReadLimits& limits, const HeadOutcome& head);

  /// The handler is done: a want still open, and every later one, fails.
  /// Whether the body had been read whole (else the connection cannot go
  /// on to another request).
  bool close(const RequestParser& parser);

 private:
  enum class State { open, failed, closed };

  // Answers the open want with `chunk`, outside the lock.
  void answer(BodyChunk chunk);
  // The failure every want gets from now on.
  void fail(std::string why);

  using WakeUps = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex_;
  Deliver waiting_;               // guarded by mutex_
  State state_ = State::open;     // guarded by mutex_
  std::string failure_;           // guarded by mutex_
  bool ended_ = false;            // guarded by mutex_: the body was read whole
  // While `serve` runs, a want wakes it through this channel, which lives
  // in `serve`'s frame: the feed itself may outlive the server (a Python
  // object holds it), the channel must not outlive the server's context.
  WakeUps* wake_ = nullptr;       // guarded by mutex_
  bool continue_sent_ = false;    // the connection's strand only
};

}  // namespace ombrel
