#include "core/redis/subscriber.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

#include "core/redis/reply.hpp"
#include "core/redis/stream.hpp"

namespace ombrel::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
// How often a quiet connection is asked to answer; one that has not
// answered by the next time is dropped (opening included).
constexpr std::chrono::milliseconds kCheckEvery{1000};

// A pushed message: ["message", channel, payload].
bool is_message(const Reply& reply) {
  return reply.type == Reply::Type::array && reply.elements.size() == 3 &&
         reply.elements[0].type == Reply::Type::string && reply.elements[0].text == "message";
}

}  // namespace

// Everything here belongs to the I/O thread; other threads only post to it.
struct Subscriber::Impl : std::enable_shared_from_this<Impl> {
  Impl(Endpoint endpoint_in, SubscriberEvents events_in)
      : endpoint(std::move(endpoint_in)),
        events(std::move(events_in)),
        work(asio::make_work_guard(io)),
        retry(io),
        check(io),
        tls(asio::ssl::context::tls_client) {}

  Endpoint endpoint;
  SubscriberEvents events;
  const pid_t born = ::getpid();
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::set<std::string> channels;
  std::uint64_t generation = 0;  // a new one for each connection; older handlers see the change and stop
  std::shared_ptr<Stream> stream;
  bool ready = false;  // connected and logged in: commands go straight out
  std::unique_ptr<ReplyReader> reader;
  std::array<char, 16384> in{};
  std::string out;  // bytes for the next write
  bool writing = false;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer retry;
  // Liveness: since when the connection owes an answer (to a PING, or its
  // opening); cleared by any reply.
  asio::steady_timer check;
  std::optional<std::chrono::steady_clock::time_point> owed_since;
  asio::ssl::context tls;
  bool tls_ready = false;
  bool stopped = false;
  bool told_lost = false;  // the last state event said "lost"

  void start() {
    thread = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "ombrel-redis-sub");
      self->io.run();
    });
    asio::post(io, [this] {
      open();
      schedule_check();
    });
  }

  // Every kCheckEvery: a connection still opening, or still owing the
  // answer to the last PING, is dropped; a ready one is asked again.
  void schedule_check() {
    check.expires_after(kCheckEvery);
    check.async_wait([this](const error_code& ec) {
      if (ec || stopped) return;
      const auto now = std::chrono::steady_clock::now();
      if (stream && owed_since && now - *owed_since >= kCheckEvery) {
        const std::string waited = std::to_string(kCheckEvery.count()) + " ms";
        fail(ready ? "no answer from " + endpoint.describe() + " within " + waited
                   : "cannot connect to " + endpoint.describe() + ": no answer within " + waited);
      } else if (ready && !owed_since) {
        owed_since = now;
        send({"PING"});
      }
      schedule_check();
    });
  }

  void open() {
    if (stopped) return;
    ++generation;
    reader = std::make_unique<ReplyReader>();
    ready = false;
    writing = false;
    owed_since = std::chrono::steady_clock::now();  // until the connection opens
    out.clear();
    if (endpoint.transport == Endpoint::Transport::tls && !tls_ready) {
      const std::string problem = prepare_tls(tls, endpoint);
      if (!problem.empty()) return fail(problem);
      tls_ready = true;
    }
    const std::uint64_t gen = generation;
    stream = start_connect(io, endpoint, tls, [this, gen](const error_code& ec) {
      if (gen != generation) return;
      if (ec) return fail("cannot connect to " + endpoint.describe() + ": " + ec.message());
      connected();
    });
  }

  void connected() {
    if (endpoint.password) {
      Command auth{"AUTH"};
      if (endpoint.username) auth.push_back(*endpoint.username);
      auth.push_back(*endpoint.password);
      encode(auth, out);
    }
    // Whatever the held set is now; later changes follow as their own commands.
    if (!channels.empty()) {
      Command subscribe{"SUBSCRIBE"};
      subscribe.insert(subscribe.end(), channels.begin(), channels.end());
      encode(subscribe, out);
    }
    ready = true;
    backoff = std::chrono::milliseconds(0);
    owed_since.reset();
    if (told_lost) {
      told_lost = false;
      if (events.state) events.state({});
    }
    read();
    flush();
  }

  void send(Command command) {
    if (!ready) return;  // the next connection subscribes to the held set
    encode(command, out);
    flush();
  }

  void flush() {
    if (!ready || writing || out.empty()) return;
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
        owed_since.reset();
        if (is_message(*reply)) {
          if (events.message) events.message(reply->elements[1].text, reply->elements[2].text);
        } else if (reply->is_error()) {
          return fail(endpoint.describe() + " refused the subscription: " + reply->text);
        }
      }
      if (!reader->error().empty()) return fail("protocol error: " + reader->error());
      read();
    });
  }

  void fail(const std::string& reason) {
    ++generation;
    ready = false;
    writing = false;
    out.clear();
    if (stream) stream->close();
    stream.reset();
    if (stopped) return;
    if (!told_lost && events.state) events.state(reason);
    told_lost = true;
    backoff = std::min(std::max(backoff * 2, kFirstBackoff), kLongestBackoff);
    const std::uint64_t gen = generation;
    retry.expires_after(backoff);
    retry.async_wait([this, gen](const error_code& ec) {
      if (!ec && gen == generation) open();
    });
  }

  void shut_down() {
    stopped = true;
    fail("closed");
    retry.cancel();
    check.cancel();
    work.reset();
  }
};

Subscriber::Subscriber(Endpoint endpoint, SubscriberEvents events)
    : impl_(std::make_shared<Impl>(std::move(endpoint), std::move(events))) {
  impl_->start();
}

Subscriber::~Subscriber() {
  if (impl_->born != ::getpid()) {
    // A forked child: the I/O thread is the parent's. Left as it is, for good.
    impl_->thread.detach();
    new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  asio::post(impl_->io, [impl = impl_] { impl->shut_down(); });
  if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
  else impl_->thread.join();
}

void Subscriber::subscribe(std::string channel) {
  asio::post(impl_->io, [impl = impl_, channel = std::move(channel)]() mutable {
    if (impl->channels.insert(channel).second) impl->send({"SUBSCRIBE", std::move(channel)});
  });
}

void Subscriber::unsubscribe(std::string channel) {
  asio::post(impl_->io, [impl = impl_, channel = std::move(channel)]() mutable {
    if (impl->channels.erase(channel) > 0) impl->send({"UNSUBSCRIBE", std::move(channel)});
  });
}

}  // namespace ombrel::redis
