#include "core/redis/client.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/redis/stream.hpp"

namespace ombrel::redis {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLongestBackoff{2000};

// A one-shot flag a thread sleeps on (a futex): cheaper than a mutex and a
// condition variable for the one wake-up a waiting call needs.
class Signal {
 public:
  void raise() noexcept {
    word_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  bool raised() const noexcept { return word_.load(std::memory_order_acquire) != 0; }
  /// Sleeps until raised, or about `deadline` when it is given.
  void wait(std::optional<Clock::time_point> deadline) noexcept {
    timespec timeout{};
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return;
      timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 0,
              deadline ? &timeout : nullptr, nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> word_{0};
};

// Counts the forks this process came out of. A child has its parent's
// clients but not their I/O threads: a call there must fail at once, not wait
// for a thread that does not exist (nor take a lock that one may have held).
std::atomic<unsigned> fork_count{0};

unsigned current_fork() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_count.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return fork_count.load(std::memory_order_relaxed);
}

const char* const kForked =
    "the connection belongs to the parent process (forked after the cache was configured): configure it "
    "again in this process";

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
  const unsigned born = current_fork();  // the process it belongs to
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::mutex inbox_mutex;
  std::vector<Submission> inbox;  // guarded by inbox_mutex
  bool drain_posted = false;      // guarded by inbox_mutex

  // The connection's order: what was written and whose replies come next.
  // A waiting caller on a plain connection writes its batch itself (see
  // send_directly), so these are shared with callers, under wire_mutex. The
  // socket is closed only under it too, so a caller never writes to a
  // descriptor that is gone.
  std::mutex wire_mutex;
  State state = State::closed;   // guarded by wire_mutex
  std::deque<Pending> pending;   // guarded by wire_mutex
  std::string out;               // guarded by wire_mutex: bytes for the next write
  bool writing = false;          // guarded by wire_mutex: a write of the I/O thread is in flight
  int direct_fd = -1;            // guarded by wire_mutex: the plain socket callers may write to, else -1

  // Everything below belongs to the I/O thread.
  std::uint64_t generation = 0;  // a new one for each connection; older handlers see the change and stop
  std::shared_ptr<Stream> stream;
  std::unique_ptr<ReplyReader> reader;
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

  // A caller that will wait for its replies anyway writes its batch to a
  // ready plain connection itself: the I/O thread is then woken once, by
  // the reply, instead of also for the request. False (nothing done) when
  // the batch must go through the I/O thread.
  bool send_directly(Submission& submission) {
    std::unique_lock lock(wire_mutex);
    if (state != State::ready || direct_fd < 0) return false;
    pending.push_back(Pending{submission.count, {}, std::move(submission.done), submission.deadline});
    if (writing || !out.empty()) {
      out.append(submission.wire);  // the write in flight takes it next
      return true;
    }
    const ssize_t sent = ::send(direct_fd, submission.wire.data(), submission.wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done == submission.wire.size()) return true;
    // The socket is full (or failing): the I/O thread writes the rest, and
    // finds the failure if there is one.
    out.append(submission.wire, done);
    lock.unlock();
    asio::post(io, [this] { flush(); });
    return true;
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
    std::unique_lock lock(wire_mutex);
    if (state == State::closed) {
      lock.unlock();
      if (Clock::now() < retry_at) {
        submission.done(Outcome{last_failure, {}});
        return;
      }
      open();
      lock.lock();
      if (state == State::closed) {  // failed before connecting (no TLS authorities)
        lock.unlock();
        submission.done(Outcome{last_failure, {}});
        return;
      }
    }
    pending.push_back(Pending{submission.count, {}, std::move(submission.done), submission.deadline});
    out.append(submission.wire);
  }

  // Queues the login commands ahead of everything else, then connects.
  void open() {
    ++generation;
    reader = std::make_unique<ReplyReader>();
    const auto deadline = Clock::now() + options.timeout;
    {
      std::lock_guard lock(wire_mutex);
      state = State::connecting;
      out.clear();
      if (endpoint.password) {
        Command auth{"AUTH"};
        if (endpoint.username) auth.push_back(*endpoint.username);
        auth.push_back(*endpoint.password);
        handshake(std::move(auth), deadline);
      }
      if (endpoint.db != 0) handshake({"SELECT", std::to_string(endpoint.db)}, deadline);
    }

    if (endpoint.transport == Endpoint::Transport::tls && !tls_ready) {
      tls_failure = prepare_tls(tls, endpoint);
      if (!tls_failure.empty()) return fail(tls_failure);
      tls_ready = true;
    }
    const std::uint64_t gen = generation;
    stream = start_connect(io, endpoint, tls, [this, gen](const error_code& ec) {
      if (gen != generation) return;
      connected(gen, ec, ec ? -1 : stream->plain_fd());
    });
  }

  // The caller holds wire_mutex.
  void handshake(Command command, Clock::time_point deadline) {
    encode(command, out);
    pending.push_back(Pending{1, {}, [this](Outcome outcome) {
                                if (outcome.ok() && outcome.replies[0].is_error()) fail(outcome.replies[0].text);
                              },
                              deadline});
  }

  void connected(std::uint64_t gen, const error_code& ec, int plain_fd) {
    if (gen != generation) return;
    if (ec) return fail("cannot connect to " + endpoint.describe() + ": " + ec.message());
    {
      std::lock_guard lock(wire_mutex);
      state = State::ready;
      direct_fd = plain_fd;
    }
    backoff = std::chrono::milliseconds(0);
    read();
    flush();
  }

  void flush() {
    std::shared_ptr<std::string> bytes;
    {
      std::lock_guard lock(wire_mutex);
      if (state != State::ready || writing || out.empty()) return;
      writing = true;
      bytes = std::make_shared<std::string>(std::move(out));
      out.clear();
    }
    const std::uint64_t gen = generation;
    stream->write_all(asio::buffer(*bytes), [this, gen, bytes, held = stream](const error_code& ec, std::size_t) {
      if (gen != generation) return;
      {
        std::lock_guard lock(wire_mutex);
        writing = false;
      }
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
    std::optional<Pending> done;
    {
      std::lock_guard lock(wire_mutex);
      if (!pending.empty()) {
        Pending& front = pending.front();
        front.replies.push_back(std::move(reply));
        if (front.replies.size() < front.count) return;
        done.emplace(std::move(front));
        pending.pop_front();
      }
    }
    if (!done) return fail("protocol error: a reply that no command asked for");
    if (done->done) done->done(Outcome{{}, std::move(done->replies)});
  }

  // One timer, set for the oldest batch: every later one has a later deadline.
  void arm_timer() {
    if (timer_armed) return;
    Clock::time_point deadline;
    {
      std::lock_guard lock(wire_mutex);
      if (pending.empty()) return;
      deadline = pending.front().deadline;
    }
    timer_armed = true;
    timer.expires_at(deadline);
    timer.async_wait([this](const error_code&) {
      timer_armed = false;
      check_overdue();
      arm_timer();
    });
  }

  // A reply overdue by the whole timeout: the server is stuck or gone.
  void check_overdue() {
    bool overdue = false;
    {
      std::lock_guard lock(wire_mutex);
      // Callers that wrote their own batches took their places in any
      // order, so the oldest deadline may be anywhere.
      const auto now = Clock::now();
      for (const Pending& batch : pending) overdue = overdue || batch.deadline <= now;
    }
    if (overdue) {
      fail("no reply from " + endpoint.describe() + " within " + std::to_string(options.timeout.count()) + " ms");
    }
  }

  // Closes the connection and fails every batch waiting on it; the next
  // connection waits for the backoff.
  void fail(const std::string& reason) {
    ++generation;
    std::deque<Pending> failed;
    {
      std::lock_guard lock(wire_mutex);
      state = State::closed;
      writing = false;
      direct_fd = -1;
      out.clear();
      if (stream) stream->close();
      failed.swap(pending);
    }
    stream.reset();
    last_failure = reason;
    backoff = std::min(std::max(backoff * 2, kFirstBackoff), kLongestBackoff);
    retry_at = Clock::now() + backoff;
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
  if (impl_->born != current_fork()) {
    // A forked child: the I/O thread is the parent's, and the state may hold
    // locks the parent's threads held at the fork. Left as it is, for good.
    impl_->thread.detach();
    new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  asio::post(impl_->io, [impl = impl_] { impl->shut_down(); });
  // The last owner may be a callback on the I/O thread itself; that thread
  // then finishes on its own, holding the state until it ends.
  if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
  else impl_->thread.join();
}

const Endpoint& Client::endpoint() const noexcept { return impl_->endpoint; }

void Client::call_async(std::vector<Command> batch, Callback done) {
  if (impl_->born != current_fork()) return done(Outcome{kForked, {}});
  Impl::Submission submission{{}, batch.size(), std::move(done), Clock::now() + impl_->options.timeout};
  for (const Command& command : batch) encode(command, submission.wire);
  impl_->submit(std::move(submission));
}

Outcome Client::call(std::vector<Command> batch) {
  if (impl_->born != current_fork()) return Outcome{kForked, {}};
  // Shared: after the caller gave up waiting, the outcome still arrives.
  struct Waiter {
    Signal ready;
    Outcome outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  const auto deadline = Clock::now() + impl_->options.timeout;
  Impl::Submission submission{{}, batch.size(), [waiter](Outcome outcome) {
                                waiter->outcome = std::move(outcome);
                                waiter->ready.raise();
                              },
                              deadline};
  for (const Command& command : batch) encode(command, submission.wire);
  if (!impl_->send_directly(submission)) impl_->submit(std::move(submission));
  // No timer watches a batch written by its caller: the caller's own wait
  // does, and once past the deadline asks the I/O thread (again every
  // quarter timeout, should the batch ahead of it be the one answered) to
  // close a connection that leaves a batch unanswered, which fails them all.
  auto check_at = deadline;
  while (!waiter->ready.raised()) {
    if (Clock::now() >= check_at) {
      asio::post(impl_->io, [impl = impl_] { impl->check_overdue(); });
      check_at += std::max<Clock::duration>(impl_->options.timeout / 4, std::chrono::milliseconds(1));
    }
    waiter->ready.wait(check_at);
  }
  return std::move(waiter->outcome);
}

}  // namespace ombrel::redis
