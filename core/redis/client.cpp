#include "core/redis/client.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// The milliseconds from now until `deadline`, rounded up, for poll().
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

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
  // The connection's socket while no I/O thread watches it (see `parked`),
  // lent to the thread that reads it for everyone.
  struct Turn {
    int fd = -1;
    std::uint64_t generation = 0;
    std::shared_ptr<ReplyReader> parser;
  };

  // A caller waiting on its own thread. It sleeps on a futex word that every
  // wake-up bumps: a cheaper wait than a mutex and a condition variable.
  struct Waiter {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> done{false};  // set once `outcome` holds the replies or the failure
    Outcome outcome;
    std::optional<Turn> turn;  // guarded by wire_mutex: this caller is to read for everyone

    void wake() noexcept {
      word.fetch_add(1, std::memory_order_release);
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    /// Sleeps while the word is still `seen`, at most until `deadline`.
    void sleep(std::uint32_t seen, Clock::time_point deadline) noexcept {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr,
                0);
    }
  };
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

  // A batch on its way in, from any thread.
  struct Submission {
    std::string wire;
    std::size_t count;
    Callback done;
    Clock::time_point deadline;
    Waiter* waiter = nullptr;  // the waiting caller's, kept alive by `done`; none for call_async
  };
  // A batch sent (or queued behind the connection's opening), waiting for its replies.
  struct Pending {
    std::size_t count;
    std::vector<Reply> replies;
    Callback done;
    Clock::time_point deadline;
    Waiter* waiter = nullptr;
  };
  enum class State { closed, connecting, ready };
  // Who reads a parked connection.
  enum class Reader { nobody, caller, io };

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
  // Callers write their batches themselves where they can, so these are
  // shared with callers, under wire_mutex. The socket is closed only under
  // it too, so a caller never writes to a descriptor that is gone.
  //
  // A plain connection with nothing in flight is parked: taken out of the
  // I/O thread's watch, so that a reply wakes only the caller waiting for
  // it. That caller then reads the socket itself, for every batch in
  // flight, and when its own replies are in hands the reading on to another
  // waiting caller, or back to the I/O thread when only callbacks wait
  // (call_async). A caller waiting for its reply is woken once, by the
  // reply, instead of twice (I/O thread, then caller).
  std::mutex wire_mutex;
  State state = State::closed;        // guarded by wire_mutex
  std::deque<Pending> pending;        // guarded by wire_mutex
  std::string out;                    // guarded by wire_mutex: bytes for the I/O thread's next write
  bool writing = false;               // guarded by wire_mutex: a write of the I/O thread is in flight
  int direct_fd = -1;                 // guarded by wire_mutex: unparked plain socket callers may write to
  bool parked = false;                // guarded by wire_mutex
  int parked_fd = -1;                 // guarded by wire_mutex: the parked socket
  Reader reader = Reader::nobody;     // guarded by wire_mutex: who reads the parked socket
  bool broken = false;                // guarded by wire_mutex: a caller found it failing; fail() is on its way
  std::uint64_t wire_generation = 0;  // guarded by wire_mutex: a new one for each connection
  std::shared_ptr<ReplyReader> parser;  // replaced under wire_mutex; used by whoever reads

  // Everything below belongs to the I/O thread.
  std::uint64_t generation = 0;  // a new one for each connection; older handlers see the change and stop
  std::shared_ptr<Stream> stream;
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

  // Queues the batch's place in the connection's order (wire_mutex held).
  void enqueue_locked(Submission& submission) {
    pending.push_back(
        Pending{submission.count, {}, std::move(submission.done), submission.deadline, submission.waiter});
  }

  // Queues the batch and writes it to the parked socket (wire_mutex held).
  // False when the write failed: the connection is then broken and the
  // batch fails with it.
  bool send_parked_locked(Submission& submission) {
    enqueue_locked(submission);
    std::string failure = write_parked(submission.wire, submission.deadline);
    if (failure.empty()) return true;
    break_locked(std::move(failure));
    return false;
  }

  // Writes all of `bytes` to a parked socket (wire_mutex held). Holding the
  // lock meanwhile is safe: Redis reads on while its answers queue up. The
  // failure's text, empty when everything went out.
  std::string write_parked(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(parked_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lost(std::strerror(errno));
      pollfd writable{parked_fd, POLLOUT, 0};
      if (::poll(&writable, 1, poll_timeout(deadline)) == 0) return lost("cannot write within the timeout");
    }
    return {};
  }

  std::string lost(const std::string& cause) const { return "connection to " + endpoint.describe() + " lost: " + cause; }

  // The connection is failing (found by a caller, wire_mutex held): no one
  // uses it any more, and the I/O thread closes it and fails its batches.
  void break_locked(std::string failure) {
    broken = true;
    if (reader == Reader::caller) reader = Reader::nobody;
    asio::post(io, [this, gen = wire_generation, failure = std::move(failure)] {
      {
        std::lock_guard lock(wire_mutex);
        if (gen != wire_generation) return;
      }
      fail(failure);
    });
  }

  // A caller that will wait for its replies anyway writes its batch to a
  // ready plain connection itself; on a parked one it may become the reader
  // (the returned turn). False (nothing done) when the batch must go
  // through the I/O thread.
  bool send_directly(Submission& submission, std::optional<Turn>& turn) {
    std::unique_lock lock(wire_mutex);
    if (state != State::ready || broken) return false;
    if (parked) {
      if (reader == Reader::nobody && pending.empty() && closed_while_idle_locked()) return false;
      if (send_parked_locked(submission) && reader == Reader::nobody) {
        reader = Reader::caller;
        turn = Turn{parked_fd, wire_generation, parser};
      }
      return true;
    }
    if (direct_fd < 0) return false;
    enqueue_locked(submission);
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

  // A parked connection nobody reads is not watched: Redis may have closed
  // it meanwhile (restarted, or timed the client out), or sent what nothing
  // asked for. Such a connection is dropped here, before a batch is written
  // to it, and the batch goes to the I/O thread, which opens a new one.
  // Whether it was dropped (wire_mutex held).
  bool closed_while_idle_locked() {
    char byte;
    const ssize_t peeked = ::recv(parked_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    ::close(parked_fd);
    parked = false;
    parked_fd = -1;
    state = State::closed;
    ++wire_generation;
    return true;
  }

  // Reads the parked socket for every batch in flight until `waiter`'s own
  // replies are in, then hands the reading on.
  void read_for(Waiter& waiter, Turn turn, Clock::time_point& check_at) {
    std::array<char, 16384> buffer;
    for (;;) {
      pollfd readable{turn.fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, poll_timeout(check_at));
      if (ready == 0) {
        overdue_check(check_at);
        continue;
      }
      if (ready < 0 && errno != EINTR) {
        std::lock_guard lock(wire_mutex);
        if (turn.generation != wire_generation) return close_after_failure(turn);
        return break_locked(lost(std::strerror(errno)));
      }
      const ssize_t n = ready < 0 ? -1 : ::recv(turn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      std::string failure;
      std::vector<Reply> replies;
      if (n == 0) failure = lost("closed by the server");
      else if (n < 0) failure = lost(std::strerror(errno));
      else if (!turn.parser->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        failure = "protocol error: " + turn.parser->error();
      else {
        while (auto reply = turn.parser->next()) replies.push_back(std::move(*reply));
        if (!turn.parser->error().empty()) failure = "protocol error: " + turn.parser->error();
      }

      std::vector<Pending> completed;
      bool mine = false;
      {
        std::lock_guard lock(wire_mutex);
        if (turn.generation != wire_generation) return close_after_failure(turn);
        for (Reply& reply : replies) {
          if (!take_reply_locked(std::move(reply), completed)) {
            failure = "protocol error: a reply that no command asked for";
            break;
          }
        }
        for (const Pending& batch : completed) mine = mine || batch.waiter == &waiter;
        if (!failure.empty()) break_locked(std::move(failure));
        else if (mine) hand_over_locked();
      }
      for (Pending& batch : completed) {
        if (batch.done) batch.done(Outcome{{}, std::move(batch.replies)});
      }
      if (mine || !failure.empty()) return;
    }
  }

  // The connection failed while a caller was reading it: the failure left
  // the socket to that caller to close (wire_mutex held).
  static void close_after_failure(const Turn& turn) { ::close(turn.fd); }

  // Asks the I/O thread to close a connection that leaves a batch overdue,
  // then again every quarter of the timeout, should the batch ahead of this
  // one be the one answered.
  void overdue_check(Clock::time_point& check_at) {
    if (Clock::now() < check_at) return;
    asio::post(io, [self = shared_from_this()] { self->check_overdue(); });
    check_at += std::max<Clock::duration>(options.timeout / 4, std::chrono::milliseconds(1));
  }

  // The reader's own replies are in (wire_mutex held): the next waiting
  // caller reads on, or the I/O thread when only callbacks wait.
  void hand_over_locked() {
    reader = Reader::nobody;
    if (pending.empty()) return;
    for (Pending& batch : pending) {
      if (batch.waiter == nullptr) continue;
      reader = Reader::caller;
      batch.waiter->turn = Turn{parked_fd, wire_generation, parser};
      batch.waiter->wake();
      return;
    }
    reader = Reader::io;
    asio::post(io, [this, gen = wire_generation] { unpark(gen); });
  }

  // The I/O thread takes a parked connection back and reads it.
  void unpark(std::uint64_t gen) {
    bool watched = false;
    {
      std::lock_guard lock(wire_mutex);
      if (gen != wire_generation || !parked || reader != Reader::io) return;
      watched = stream->unpark(parked_fd);
      if (watched) direct_fd = parked_fd;
      else ::close(parked_fd);
      parked = false;
      parked_fd = -1;
      reader = Reader::nobody;
    }
    if (!watched) return fail(lost("cannot watch the socket again"));
    read();
    arm_timer();
  }

  // With every reply in (I/O thread), a plain connection is parked. Whether it was.
  bool park_if_idle() {
    std::lock_guard lock(wire_mutex);
    if (state != State::ready || broken || !pending.empty() || writing || !out.empty()) return false;
    const int fd = stream->park();
    if (fd < 0) return false;
    parked = true;
    parked_fd = fd;
    direct_fd = -1;
    reader = Reader::nobody;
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
    if (state == State::ready && parked && !broken) {
      // Written at once; read by the caller reading now, else by this thread.
      if (!send_parked_locked(submission) || reader != Reader::nobody) return;
      reader = Reader::io;
      const std::uint64_t gen = wire_generation;
      lock.unlock();
      return unpark(gen);
    }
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
    enqueue_locked(submission);
    out.append(submission.wire);
  }

  // Queues the login commands ahead of everything else, then connects.
  void open() {
    ++generation;
    const auto deadline = Clock::now() + options.timeout;
    {
      std::lock_guard lock(wire_mutex);
      ++wire_generation;
      parser = std::make_shared<ReplyReader>();
      state = State::connecting;
      broken = false;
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
      if (state != State::ready || parked || writing || out.empty()) return;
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
      if (ec) return fail(lost(ec.message()));
      flush();
    });
  }

  void read() {
    const std::uint64_t gen = generation;
    stream->read_some(asio::buffer(in), [this, gen, held = stream](const error_code& ec, std::size_t n) {
      if (gen != generation) return;
      if (ec) return fail(lost(ec == asio::error::eof ? "closed by the server" : ec.message()));
      ReplyReader& replies = *parser;  // replaced only by open(), on this thread
      if (!replies.feed(std::string_view(in.data(), n))) return fail("protocol error: " + replies.error());
      while (auto reply = replies.next()) {
        deliver(std::move(*reply));
        if (gen != generation) return;  // a login reply closed the connection
      }
      if (!replies.error().empty()) return fail("protocol error: " + replies.error());
      if (park_if_idle()) return;
      read();
    });
  }

  // Adds `reply` to the oldest batch in flight, moving the batch to
  // `completed` once it has all of its replies (wire_mutex held). False
  // when no batch asked for it.
  bool take_reply_locked(Reply reply, std::vector<Pending>& completed) {
    if (pending.empty()) return false;
    Pending& front = pending.front();
    front.replies.push_back(std::move(reply));
    if (front.replies.size() == front.count) {
      completed.push_back(std::move(front));
      pending.pop_front();
    }
    return true;
  }

  void deliver(Reply reply) {
    std::vector<Pending> completed;
    bool asked = false;
    {
      std::lock_guard lock(wire_mutex);
      asked = take_reply_locked(std::move(reply), completed);
    }
    if (!asked) return fail("protocol error: a reply that no command asked for");
    for (Pending& batch : completed) {
      if (batch.done) batch.done(Outcome{{}, std::move(batch.replies)});
    }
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
      if (parked) {
        // A caller reading it closes it once it wakes (the shutdown wakes it).
        if (reader == Reader::caller) ::shutdown(parked_fd, SHUT_RDWR);
        else ::close(parked_fd);
        parked = false;
        parked_fd = -1;
      }
      reader = Reader::nobody;
      broken = false;
      ++wire_generation;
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
  auto waiter = std::make_shared<Impl::Waiter>();
  const auto deadline = Clock::now() + impl_->options.timeout;
  Impl::Submission submission{{}, batch.size(), [waiter](Outcome outcome) {
                                waiter->outcome = std::move(outcome);
                                waiter->done.store(true, std::memory_order_release);
                                waiter->wake();
                              },
                              deadline, waiter.get()};
  for (const Command& command : batch) encode(command, submission.wire);
  std::optional<Impl::Turn> turn;
  if (!impl_->send_directly(submission, turn)) impl_->submit(std::move(submission));
  // No timer watches a batch written by its caller: the caller's own wait
  // does (overdue_check).
  auto check_at = deadline;
  for (;;) {
    if (turn) impl_->read_for(*waiter, *std::exchange(turn, std::nullopt), check_at);
    const std::uint32_t seen = waiter->word.load(std::memory_order_acquire);
    if (waiter->done.load(std::memory_order_acquire)) break;
    {
      std::lock_guard lock(impl_->wire_mutex);
      if (waiter->turn) {
        turn = std::exchange(waiter->turn, std::nullopt);
        if (turn->generation != impl_->wire_generation) {
          Impl::close_after_failure(*turn);  // handed over, then failed before this caller woke
          turn.reset();
        }
        continue;
      }
    }
    impl_->overdue_check(check_at);
    waiter->sleep(seen, check_at);
  }
  return std::move(waiter->outcome);
}

}  // namespace ombrel::redis
