#include "core/redis/client.hpp"

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ombrel::redis {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLongestBackoff{2000};

using IoHandler = std::function<void(const error_code&, std::size_t)>;

// One open connection's byte stream, whatever carries it. Pending
// operations hold the stream (shared), so closing it never frees what an
// aborted operation still refers to.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_all(asio::const_buffer buffer, IoHandler handler) = 0;
  virtual void close() = 0;
};

template <class Socket>
class PlainStream final : public Stream {
 public:
  explicit PlainStream(asio::io_context& io) : socket(io) {}
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(socket, buffer, std::move(handler));
  }
  void close() override {
    error_code ignored;
    socket.close(ignored);
  }
  Socket socket;
};

class TlsStream final : public Stream {
 public:
  TlsStream(asio::io_context& io, asio::ssl::context& context) : stream(io, context) {}
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(stream, buffer, std::move(handler));
  }
  void close() override {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream;
};

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  // A batch on its way in, from any thread.
  struct Submission {
    std::string wire;
    std::size_t count;
    Callback done;
    Clock::time_point deadline;
  };
  // A batch sent (or queued behind the connection's opening), waiting for its replies.
  struct Pending {
    std::size_t count;
    std::vector<Reply> replies;
    Callback done;
    Clock::time_point deadline;
  };
  enum class State { closed, connecting, ready };

  Impl(Endpoint endpoint_in, ClientOptions options_in)
      : endpoint(std::move(endpoint_in)),
        options(options_in),
        work(asio::make_work_guard(io)),
        timer(io),
        tls(asio::ssl::context::tls_client) {}

  Endpoint endpoint;
  ClientOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::mutex inbox_mutex;
  std::vector<Submission> inbox;  // guarded by inbox_mutex
  bool drain_posted = false;      // guarded by inbox_mutex

  // Everything below belongs to the I/O thread.
  State state = State::closed;
  std::uint64_t generation = 0;  // a new one for each connection; older handlers see the change and stop
  std::shared_ptr<Stream> stream;
  std::unique_ptr<ReplyReader> reader;
  std::deque<Pending> pending;
  std::string out;  // bytes waiting for the write in flight to finish
  bool writing = false;
  std::array<char, 16384> in{};
  std::string last_failure;
  Clock::time_point retry_at{};
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer;
  bool timer_armed = false;
  asio::ssl::context tls;
  bool tls_ready = false;
  std::string tls_failure;

  void start() {
    thread = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "ombrel-redis");
      self->io.run();
    });
  }

  void submit(Submission submission) {
    bool post = false;
    {
      std::lock_guard lock(inbox_mutex);
      inbox.push_back(std::move(submission));
      post = !drain_posted;
      drain_posted = true;
    }
    // One wake-up carries every batch that arrives before the I/O thread gets to it.
    if (post) asio::post(io, [this] { drain(); });
  }

  void drain() {
    std::vector<Submission> batches;
    {
      std::lock_guard lock(inbox_mutex);
      batches.swap(inbox);
      drain_posted = false;
    }
    for (Submission& submission : batches) accept(std::move(submission));
    flush();
    arm_timer();
  }

  void accept(Submission submission) {
    if (state == State::closed) {
      if (Clock::now() < retry_at) {
        submission.done(Outcome{last_failure, {}});
        return;
      }
      open();
      if (state == State::closed) {  // failed before connecting (no TLS authorities)
        submission.done(Outcome{last_failure, {}});
        return;
      }
    }
    pending.push_back(Pending{submission.count, {}, std::move(submission.done), submission.deadline});
    out.append(submission.wire);
  }

  // Queues the login commands ahead of everything else, then connects.
  void open() {
    state = State::connecting;
    ++generation;
    reader = std::make_unique<ReplyReader>();
    out.clear();
    const auto deadline = Clock::now() + options.timeout;
    if (endpoint.password) {
      Command auth{"AUTH"};
      if (endpoint.username) auth.push_back(*endpoint.username);
      auth.push_back(*endpoint.password);
      handshake(std::move(auth), deadline);
    }
    if (endpoint.db != 0) handshake({"SELECT", std::to_string(endpoint.db)}, deadline);

    const std::uint64_t gen = generation;
    switch (endpoint.transport) {
      case Endpoint::Transport::unix_socket: {
        auto plain = std::make_shared<PlainStream<asio::local::stream_protocol::socket>>(io);
        stream = plain;
        plain->socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                    [this, gen, plain](const error_code& ec) { connected(gen, ec); });
        break;
      }
      case Endpoint::Transport::tcp: {
        auto plain = std::make_shared<PlainStream<asio::ip::tcp::socket>>(io);
        stream = plain;
        resolve_then_connect(gen, plain->socket, [this, gen, plain](const error_code& ec) {
          if (!ec) plain->socket.set_option(asio::ip::tcp::no_delay(true));
          connected(gen, ec);
        });
        break;
      }
      case Endpoint::Transport::tls: {
        if (!prepare_tls()) {
          fail(tls_failure);
          return;
        }
        auto secure = std::make_shared<TlsStream>(io, tls);
        stream = secure;
        if (!is_ip_address(endpoint.host)) SSL_set_tlsext_host_name(secure->stream.native_handle(), endpoint.host.c_str());
        secure->stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        resolve_then_connect(gen, secure->stream.lowest_layer(), [this, gen, secure](const error_code& ec) {
          if (gen != generation) return;
          if (ec) return connected(gen, ec);
          secure->stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true));
          secure->stream.async_handshake(asio::ssl::stream_base::client,
                                         [this, gen, secure](const error_code& ec) { connected(gen, ec); });
        });
        break;
      }
    }
  }

  bool prepare_tls() {
    if (tls_ready) return true;
    error_code ec;
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) {
      if (endpoint.ca_file.empty()) tls.set_default_verify_paths(ec);
      else tls.load_verify_file(endpoint.ca_file, ec);
    }
    if (ec) {
      tls_failure = "cannot load the TLS certificate authorities: " + ec.message();
      return false;
    }
    tls_ready = true;
    return true;
  }

  template <class Socket, class Then>
  void resolve_then_connect(std::uint64_t gen, Socket& socket, Then then) {
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
    resolver->async_resolve(
        endpoint.host, std::to_string(endpoint.port),
        [this, gen, resolver, &socket, then = std::move(then)](const error_code& ec, auto results) mutable {
          if (gen != generation) return;
          if (ec) return then(ec);
          asio::async_connect(socket, results,
                              [then = std::move(then)](const error_code& ec, const auto&) mutable { then(ec); });
        });
  }

  void handshake(Command command, Clock::time_point deadline) {
    encode(command, out);
    pending.push_back(Pending{1, {}, [this](Outcome outcome) {
                                if (outcome.ok() && outcome.replies[0].is_error()) fail(outcome.replies[0].text);
                              },
                              deadline});
  }

  void connected(std::uint64_t gen, const error_code& ec) {
    if (gen != generation) return;
    if (ec) return fail("cannot connect to " + endpoint.describe() + ": " + ec.message());
    state = State::ready;
    backoff = std::chrono::milliseconds(0);
    read();
    flush();
  }

  void flush() {
    if (state != State::ready || writing || out.empty()) return;
    writing = true;
    auto bytes = std::make_shared<std::string>(std::move(out));
    out.clear();
    const std::uint64_t gen = generation;
    stream->write_all(asio::buffer(*bytes), [this, gen, bytes, held = stream](const error_code& ec, std::size_t) {
      if (gen != generation) return;
      writing = false;
      if (ec) return fail("connection to " + endpoint.describe() + " lost: " + ec.message());
      flush();
    });
  }

  void read() {
    const std::uint64_t gen = generation;
    stream->read_some(asio::buffer(in), [this, gen, held = stream](const error_code& ec, std::size_t n) {
      if (gen != generation) return;
      if (ec) {
        const std::string cause = ec == asio::error::eof ? "closed by the server" : ec.message();
        return fail("connection to " + endpoint.describe() + " lost: " + cause);
      }
      if (!reader->feed(std::string_view(in.data(), n))) return fail("protocol error: " + reader->error());
      while (auto reply = reader->next()) {
        deliver(std::move(*reply));
        if (gen != generation) return;  // a login reply closed the connection
      }
      if (!reader->error().empty()) return fail("protocol error: " + reader->error());
      read();
    });
  }

  void deliver(Reply reply) {
    if (pending.empty()) return fail("protocol error: a reply that no command asked for");
    Pending& front = pending.front();
    front.replies.push_back(std::move(reply));
    if (front.replies.size() < front.count) return;
    Pending done = std::move(front);
    pending.pop_front();
    if (done.done) done.done(Outcome{{}, std::move(done.replies)});
  }

  // One timer, set for the oldest batch: every later one has a later deadline.
  void arm_timer() {
    if (timer_armed || pending.empty()) return;
    timer_armed = true;
    timer.expires_at(pending.front().deadline);
    timer.async_wait([this](const error_code&) {
      timer_armed = false;
      if (!pending.empty() && pending.front().deadline <= Clock::now()) {
        fail("no reply from " + endpoint.describe() + " within " + std::to_string(options.timeout.count()) + " ms");
      }
      arm_timer();
    });
  }

  // Closes the connection and fails every batch waiting on it; the next
  // connection waits for the backoff.
  void fail(const std::string& reason) {
    ++generation;
    state = State::closed;
    writing = false;
    out.clear();
    if (stream) stream->close();
    stream.reset();
    last_failure = reason;
    backoff = std::min(std::max(backoff * 2, kFirstBackoff), kLongestBackoff);
    retry_at = Clock::now() + backoff;
    std::deque<Pending> failed;
    failed.swap(pending);
    for (Pending& batch : failed) {
      if (batch.done) batch.done(Outcome{reason, {}});
    }
  }

  void shut_down() {
    fail("the cache client is closed");
    {
      std::lock_guard lock(inbox_mutex);
      for (Submission& submission : inbox) submission.done(Outcome{"the cache client is closed", {}});
      inbox.clear();
    }
    timer.cancel();
    work.reset();
  }
};

Client::Client(Endpoint endpoint, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(endpoint), options)) {
  impl_->start();
}

Client::~Client() {
  asio::post(impl_->io, [impl = impl_] { impl->shut_down(); });
  // The last owner may be a callback on the I/O thread itself; that thread
  // then finishes on its own, holding the state until it ends.
  if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
  else impl_->thread.join();
}

const Endpoint& Client::endpoint() const noexcept { return impl_->endpoint; }

void Client::call_async(std::vector<Command> batch, Callback done) {
  Impl::Submission submission{{}, batch.size(), std::move(done), Clock::now() + impl_->options.timeout};
  for (const Command& command : batch) encode(command, submission.wire);
  impl_->submit(std::move(submission));
}

Outcome Client::call(std::vector<Command> batch) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Outcome> outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  call_async(std::move(batch), [waiter](Outcome outcome) {
    {
      std::lock_guard lock(waiter->mutex);
      waiter->outcome = std::move(outcome);
    }
    waiter->ready.notify_one();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->ready.wait(lock, [&] { return waiter->outcome.has_value(); });
  return std::move(*waiter->outcome);
}

}  // namespace ombrel::redis
