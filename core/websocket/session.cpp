#include "core/websocket/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/server/runtime.hpp"
#include "core/server/server.hpp"
#include "core/server/terminal.hpp"
#include "core/server/wire.hpp"
#include "core/websocket/handshake.hpp"
#include "core/websocket/topic_hub.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::any_io_executor>;

// How long a client gets for the handshake once its handler accepted.
constexpr std::chrono::seconds kHandshakeTimeout{30};

// permessage-deflate within bounds: a 4 KiB window each way and a small
// compressor state, so a compressed connection stays cheap to keep open.
constexpr int kDeflateWindowBits = 12;
constexpr int kDeflateMemoryLevel = 4;

// What an idle socket's pending read holds ready: messages larger than
// this grow their own buffer as they come in.
constexpr std::size_t kIdleReadBytes = 256;

class Session;

// Sessions open in the process, for a shutdown that lets them close.
struct LiveSessions {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

LiveSessions& live_sessions() {
  static LiveSessions* live = new LiveSessions();  // sessions may end during static destruction
  return *live;
}

// The sessions of one io_context, told to close with 1001 when the server
// gets SIGINT or SIGTERM.
class OpenSessions final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;  // NOLINT: the service registry's key

  explicit OpenSessions(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Session>& session, const asio::any_io_executor& executor);
  void remove(const Session* session);

 private:
  void shutdown() override {}
  Awaitable<void> close_all_at_signal();

  std::mutex mutex_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> open_;
  bool watching_ = false;
};

asio::execution_context::id OpenSessions::id;

struct Decision {
  /// 0: accepted; else the HTTP status that refuses the handshake.
  std::uint16_t refusal = 0;
  std::optional<std::string> subprotocol;
  HeaderList headers;
};

struct CloseRequest {
  std::uint16_t code = close_code::normal;
  std::string reason;
};

// The close code a failed read stands for.
std::uint16_t close_code_of(const boost::system::error_code& error) {
  if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) return 1009;
  if (error == websocket::error::bad_frame_payload || error == websocket::error::bad_close_payload) return 1007;
  if (error == websocket::condition::protocol_violation) return 1002;
  return close_code::abnormal;
}

class Session final : public WebSocketConnection,
                      public TopicSubscriber,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(Strand strand, tcp::socket socket, const WebSocketRoute& route, const ListenOptions& options,
          std::string peer, std::string path)
      : io_(std::in_place, strand, std::move(socket)),
        route_options_(route.options),
        send_bound_(std::max<std::uint64_t>(options.websocket_send_buffer_bytes, 1)),
        ping_ms_(options.websocket_ping_ms),
        access_log_(options.access_log),
        peer_(std::move(peer)),
        path_(std::move(path)) {}

  // A session dropped with its io_context (the server stopped) still tells
  // its handler; the sink only queues.
  ~Session() override { report_closed(close_code::abnormal, {}); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Awaitable<void> run(const WebSocketHandler& handler, WireRequest wire, Request request);

  // --- WebSocketConnection, from any thread

  std::optional<std::string> accept(std::optional<std::string> subprotocol, HeaderList headers) override {
    if (subprotocol) {
      const auto& listed = route_options_.subprotocols;
      if (std::find(listed.begin(), listed.end(), *subprotocol) == listed.end() ||
          std::find(offered_.begin(), offered_.end(), *subprotocol) == offered_.end()) {
        return "the subprotocol '" + *subprotocol + "' was not offered by the client and listed by the route";
      }
    }
    std::lock_guard lock(mutex_);
    if (decision_) return std::string("the handshake was settled already");
    decision_ = Decision{0, std::move(subprotocol), std::move(headers)};
    wake_locked();
    return std::nullopt;
  }

  void refuse(std::uint16_t status) override {
    std::lock_guard lock(mutex_);
    if (decision_) return;
    decision_ = Decision{status, std::nullopt, {}};
    wake_locked();
  }

  SendOutcome send(std::shared_ptr<const OutgoingMessage> message) override {
    std::lock_guard lock(mutex_);
    if (close_request_ || ended_) return SendOutcome::closed;
    queued_bytes_ += message->payload.size();
    queue_.push_back(std::move(message));
    wake_locked();
    if (queued_bytes_ <= send_bound_) return SendOutcome::queued;
    want_writable_ = true;
    return SendOutcome::over_bound;
  }

  void close(std::uint16_t code, std::string reason) override {
    std::lock_guard lock(mutex_);
    if (!decision_) decision_ = Decision{403, std::nullopt, {}};  // closing before accepting refuses
    if (!close_request_) close_request_ = CloseRequest{code, std::move(reason)};
    wake_locked();
  }

  void fail(std::string detail) override {
    print_failure("websocket handler failed", "GET", path_, detail);
    {
      std::lock_guard lock(mutex_);
      if (!decision_) {
        decision_ = Decision{500, std::nullopt, {}};
        wake_locked();
        return;
      }
    }
    close(close_code::internal_error, "");
  }

  void consumed(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    unread_ -= std::min(unread_, bytes);
    if (reader_sleeping_ && unread_ <= send_bound_ && io_open_) {
      reader_sleeping_ = false;
      asio::post(io_->strand, [self = shared_from_this()] {
        if (self->io_) self->io_->read_gate.cancel();
      });
    }
  }

  bool subscribe(const std::string& topic) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !topics_.insert(topic).second) return false;
    }
    return TopicHub::process().subscribe(topic, shared_from_this());
  }

  bool unsubscribe(const std::string& topic) override {
    {
      std::lock_guard lock(mutex_);
      if (topics_.erase(topic) == 0) return false;
    }
    return TopicHub::process().unsubscribe(topic, this);
  }

  // --- TopicSubscriber, on the publishing thread under the hub's lock

  bool deliver(const std::shared_ptr<const OutgoingMessage>& message) override {
    std::lock_guard lock(mutex_);
    if (close_request_ || ended_) return false;
    if (queued_bytes_ + message->payload.size() > send_bound_) {
      // A subscriber that cannot keep up is closed rather than left to
      // hold every message it has not read yet.
      close_request_ = CloseRequest{close_code::policy, "too slow for its topics"};
      wake_locked();
      return false;
    }
    queued_bytes_ += message->payload.size();
    queue_.push_back(message);
    wake_locked();
    return true;
  }

  void run_on_server(UniqueFunction<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (io_open_) {
        asio::post(io_->strand.get_inner_executor(), std::move(job));
        return;
      }
    }
    job();  // the session's server is gone: the caller's thread it is
  }

  /// The server is shutting down: close with 1001, and tell the handler now,
  /// not once the peer answered (the runtime may be gone by then).
  void going_away() {
    {
      std::lock_guard lock(mutex_);
      if (!decision_) decision_ = Decision{503, std::nullopt, {}};
      if (!close_request_) close_request_ = CloseRequest{close_code::going_away, "server shutting down"};
      wake_locked();
    }
    report_closed(close_code::going_away, "server shutting down");
  }

 private:
  // Wakes the coroutine waiting on `wake_`, if one is; the caller holds the
  // lock. The cancel itself must run on the strand, like every use of the timer.
  void wake_locked() {
    if (!sleeping_ || !io_open_) return;
    sleeping_ = false;
    asio::post(io_->strand, [self = shared_from_this()] {
      if (self->io_) self->io_->wake.cancel();
    });
  }

  Awaitable<void> sleep_until_woken() {
    io_->wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await io_->wake.async_wait(as_tuple_awaitable);
  }

  // Ends the session's I/O objects while their io_context still exists,
  // however the run ends (its frame may be destroyed with the io_context):
  // the handler's calls may reach this object long after.
  void drop_io() {
    {
      std::lock_guard lock(mutex_);
      io_open_ = false;
      ended_ = true;
    }
    io_.reset();
  }

  void report_closed(std::uint16_t code, std::string reason) {
    if (closed_reported_.exchange(true)) return;
    if (sink_) sink_->closed(code, std::move(reason));
  }

  Awaitable<Decision> wait_for_decision() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (decision_) co_return *decision_;
        sleeping_ = true;
      }
      co_await sleep_until_woken();
    }
  }

  void configure_stream() {
    io_->stream.read_message_max(route_options_.max_message_bytes);
    io_->stream.auto_fragment(false);
    if (route_options_.compression) {
      websocket::permessage_deflate deflate;
      deflate.server_enable = true;
      deflate.server_max_window_bits = kDeflateWindowBits;
      deflate.client_max_window_bits = kDeflateWindowBits;
      deflate.memLevel = kDeflateMemoryLevel;
      io_->stream.set_option(deflate);
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    // Beast pings a quiet peer at half the idle timeout and drops it at the
    // whole: a ping every `ping_ms`, closed after twice that of silence.
    timeouts.idle_timeout = ping_ms_ == 0 ? websocket::stream_base::none()
                                          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::milliseconds(2 * ping_ms_));
    timeouts.keep_alive_pings = ping_ms_ != 0;
    io_->stream.set_option(timeouts);
  }

  Awaitable<void> refuse_handshake(std::uint16_t status) {
    WireResponse refusal;
    refusal.status = status;
    std::string head;
    append_response_head(head, refusal, cached_http_date(), ConnectionHeader::close);
    (void)co_await asio::async_write(io_->stream.next_layer(), asio::buffer(head), as_tuple_awaitable);
    boost::system::error_code ignored;
    io_->stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    io_->stream.next_layer().close(ignored);
  }

  Awaitable<void> read_messages() {
    std::string message;
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (unread_ <= send_bound_) break;
          reader_sleeping_ = true;
        }
        io_->read_gate.expires_at(asio::steady_timer::time_point::max());
        (void)co_await io_->read_gate.async_wait(as_tuple_awaitable);
      }
      // An idle socket waits with a small buffer; a message that is coming
      // in gets room that doubles with it.
      const std::size_t had = message.size();
      const std::size_t room = had == 0 ? kIdleReadBytes : std::max(had, kIdleReadBytes * 16);
      message.resize(had + room);
      auto [error, size] =
          co_await io_->stream.async_read_some(asio::buffer(message.data() + had, room), as_tuple_awaitable);
      message.resize(had + size);
      if (error) {
        end_reading(error);
        co_return;
      }
      if (!io_->stream.is_message_done()) continue;
      {
        std::lock_guard lock(mutex_);
        unread_ += message.size();
      }
      sink_->message(std::move(message), io_->stream.got_text());
      message = std::string();
    }
  }

  void end_reading(const boost::system::error_code& error) {
    std::optional<CloseRequest> sent;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      sent = close_request_;
      if (sleeping_) {
        sleeping_ = false;
        io_->wake.cancel();  // on the strand already
      }
    }
    // A peer that sent its close frame and left before our answer went out
    // still closed with its code.
    if (error == websocket::error::closed || io_->stream.reason().code != websocket::close_code::none) {
      const websocket::close_reason& reason = io_->stream.reason();
      if (sent) {
        report_closed(sent->code, sent->reason);
      } else {
        report_closed(reason.code == websocket::close_code::none ? 1005 : reason.code,
                      std::string(reason.reason.data(), reason.reason.size()));
      }
      return;
    }
    report_closed(sent ? sent->code : close_code_of(error), sent ? sent->reason : std::string());
  }

  // Takes the whole queue at a time: the vector goes with the batch, so an
  // idle connection holds no queue storage.
  Awaitable<void> write_messages() {
    for (;;) {
      std::vector<std::shared_ptr<const OutgoingMessage>> batch;
      std::optional<CloseRequest> closing;
      {
        std::lock_guard lock(mutex_);
        if (ended_) co_return;
        if (!queue_.empty()) {
          batch.swap(queue_);
        } else if (close_request_) {
          closing = close_request_;
        } else {
          sleeping_ = true;
        }
      }
      if (closing) {
        (void)co_await io_->stream.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(closing->code), closing->reason),
            as_tuple_awaitable);
        co_return;
      }
      if (batch.empty()) {
        co_await sleep_until_woken();
        continue;
      }
      for (const auto& next : batch) {
        io_->stream.text(next->text);
        auto [error, written] = co_await io_->stream.async_write(asio::buffer(next->payload), as_tuple_awaitable);
        bool tell_writable = false;
        {
          std::lock_guard lock(mutex_);
          queued_bytes_ -= next->payload.size();
          if (want_writable_ && queued_bytes_ <= send_bound_) {
            want_writable_ = false;
            tell_writable = true;
          }
        }
        if (tell_writable) sink_->writable();
        if (error) co_return;  // the reader sees the connection end
      }
    }
  }

  void unsubscribe_all() {
    std::set<std::string> topics;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      topics.swap(topics_);
    }
    for (const std::string& topic : topics) TopicHub::process().unsubscribe(topic, this);
  }

  void log_end(std::uint16_t status, std::chrono::steady_clock::time_point started) const {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    print_websocket_line(access_log_, peer_, "GET", path_, status,
                         static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }

  struct Io {
    Io(Strand on, tcp::socket socket) : strand(on), stream(std::move(socket)), wake(on), read_gate(on) {}
    Strand strand;
    websocket::stream<tcp::socket> stream;
    asio::steady_timer wake;  // the handshake decision, then the writer, wait on it
    asio::steady_timer read_gate;
  };
  // On the strand only; the flag says, under the lock, whether it still exists.
  std::optional<Io> io_;
  const WebSocketRouteOptions route_options_;
  const std::uint64_t send_bound_;
  const std::uint64_t ping_ms_;
  const AccessLog access_log_;
  const std::string peer_;
  const std::string path_;
  // Set before the handler can call in, then read only.
  std::vector<std::string> offered_;
  std::shared_ptr<WebSocketSink> sink_;
  std::atomic<bool> closed_reported_{false};

  std::mutex mutex_;  // everything below
  std::optional<Decision> decision_;
  std::vector<std::shared_ptr<const OutgoingMessage>> queue_;
  std::size_t queued_bytes_ = 0;
  bool want_writable_ = false;
  std::optional<CloseRequest> close_request_;
  bool ended_ = false;
  bool sleeping_ = false;  // a coroutine waits on wake_
  std::size_t unread_ = 0;
  bool reader_sleeping_ = false;
  std::set<std::string> topics_;
  bool io_open_ = true;
};

Awaitable<void> Session::run(const WebSocketHandler& handler, WireRequest wire, Request request) {
  struct DropIo {
    Session& session;
    ~DropIo() { session.drop_io(); }
  } drop_io{*this};
  const auto started = std::chrono::steady_clock::now();
  offered_ = offered_subprotocols(request.headers);
  sink_ = handler.open(std::move(request), shared_from_this());
  const Decision decision = co_await wait_for_decision();
  if (decision.refusal != 0) {
    co_await refuse_handshake(decision.refusal);
    report_closed(close_code::abnormal, {});
    log_end(decision.refusal, started);
    co_return;
  }
  configure_stream();
  io_->stream.set_option(websocket::stream_base::decorator([&decision](websocket::response_type& response) {
    response.set(beast::http::field::server, "ombrel");
    if (decision.subprotocol) response.set(beast::http::field::sec_websocket_protocol, *decision.subprotocol);
    for (const auto& [name, value] : decision.headers) response.insert(name, value);
  }));
  auto [handshake_error] = co_await io_->stream.async_accept(wire, as_tuple_awaitable);
  wire = WireRequest();  // its fields stay in this frame for the socket's life otherwise
  if (handshake_error) {
    unsubscribe_all();
    report_closed(close_code::abnormal, {});
    log_end(101, started);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (read_messages() && write_messages());
  unsubscribe_all();
  boost::system::error_code ignored;
  if (io_->stream.next_layer().is_open()) io_->stream.next_layer().close(ignored);
  log_end(101, started);
}

void OpenSessions::add(const std::shared_ptr<Session>& session, const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  open_.emplace(session.get(), session);
  // Only a server run watches the signals; a connection served alone (the
  // test client's) ends with its peer.
  if (watching_ || !asio::has_service<ShutdownNotice>(context())) return;
  watching_ = true;
  asio::co_spawn(executor, close_all_at_signal(), asio::detached);
}

void OpenSessions::remove(const Session* session) {
  std::lock_guard lock(mutex_);
  open_.erase(session);
}

Awaitable<void> OpenSessions::close_all_at_signal() {
  co_await shutdown_signal();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, weak] : open_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->going_away();
}

}  // namespace

void print_websocket_line(AccessLog format, std::string_view peer, std::string_view method, std::string_view path,
                          std::uint16_t status, std::uint64_t elapsed_ms) {
  if (format == AccessLog::off) return;
  const AccessEntry entry{peer, method, path, status, elapsed_ms,
                          format == AccessLog::json ? std::chrono::system_clock::now()
                                                    : std::chrono::system_clock::time_point{}};
  std::string line;
  append_access_entry(line, format, entry);
  write_stdout_line(line);
}

bool wait_for_websockets_to_close(std::chrono::milliseconds grace) {
  LiveSessions& live = live_sessions();
  std::unique_lock lock(live.mutex);
  return live.changed.wait_for(lock, grace, [&live] { return live.count == 0; });
}

Awaitable<void> serve_websocket(tcp::socket socket, WireRequest wire, Request request, const WebSocketRoute& route,
                                const ListenOptions& options, std::string peer) {
  const auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  boost::system::error_code error;
  // Only the address family matters to the socket's own calls; a stream
  // that is not an internet socket (a test's socket pair) reads as IPv4.
  const auto local = socket.local_endpoint(error);
  const tcp protocol = error ? tcp::v4() : local.protocol();
  // The stream's own operations (pongs, pings, the close) must run on the
  // session's strand: its socket is moved onto it.
  const auto handle = socket.release(error);
  if (error) co_return;
  tcp::socket on_strand(strand, protocol, handle);
  std::string path = request.path;
  auto session =
      std::make_shared<Session>(strand, std::move(on_strand), route, options, std::move(peer), std::move(path));
  auto& open = asio::use_service<OpenSessions>(asio::query(executor, asio::execution::context));
  open.add(session, executor);
  {
    std::lock_guard lock(live_sessions().mutex);
    ++live_sessions().count;
  }
  struct Forget {
    OpenSessions& open;
    const Session* session;
    ~Forget() {
      open.remove(session);
      LiveSessions& live = live_sessions();
      std::lock_guard lock(live.mutex);
      --live.count;
      live.changed.notify_all();
    }
  } forget{open, session.get()};
  co_await asio::co_spawn(strand, session->run(*route.handler, std::move(wire), std::move(request)),
                          asio::use_awaitable);
}

}  // namespace ombrel
