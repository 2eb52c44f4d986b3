// A WebSocket load generator on Beast, so that client speed does not cap the
// figures of the servers it drives. One thread, coroutines.
//
//   ws_load echo   PORT PATH CONNECTIONS SECONDS   32-byte text messages, each connection
//                                                   waiting for its echo; prints "messages N seconds S"
//   ws_load idle   PORT PATH CONNECTIONS SECONDS   opens them, prints "open N", holds them SECONDS
//   ws_load fanout PORT PATH CONNECTIONS TRIGGER   opens subscribers (each waits for the server's first
//                                                   message), GETs TRIGGER once, and prints how long
//                                                   until every subscriber got the next one, and the
//                                                   trigger's answer body
//   ws_load relay  PORT PATH CONNECTIONS ROUNDS PORT2   subscribers split between PORT and PORT2,
//                                                   then ROUNDS times: GET /publish on PORT and wait
//                                                   until every subscriber got it; prints the rounds'
//                                                   times until the last one did (p50, p99, max)
//
// Connects to 127.0.0.1 only.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<tcp::socket>;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// State shared by every coroutine of a run; all of them run on the one-thread io_context, so the
// counters change without locks.
struct Run {
  tcp::endpoint server;
  std::string path;
  // Connections to open; open and failed count those that have finished trying, and main waits
  // until open + failed reaches wanted.
  std::size_t wanted = 0;
  std::size_t open = 0;
  std::size_t failed = 0;
  // Messages read after a subscriber's ready message; last_received minus trigger_sent gives a
  // fanout or relay round's time.
  std::size_t received = 0;
  std::uint64_t messages = 0;
  // Read by the echo and steady_subscriber loops only between messages, so a loop waiting in a
  // read notices it only after that read completes.
  bool stop = false;
  Clock::time_point trigger_sent;
  Clock::time_point last_received;
};

asio::awaitable<std::unique_ptr<Socket>> open(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Socket>(executor);
  auto [connect_error] = co_await ws->next_layer().async_connect(run.server, tuple);
  if (connect_error) co_return nullptr;
  ws->next_layer().set_option(tcp::no_delay(true));
  auto [handshake_error] = co_await ws->async_handshake("127.0.0.1", run.path, tuple);
  if (handshake_error) co_return nullptr;
  co_return ws;
}

asio::awaitable<void> echo(Run& run) {
  auto ws = co_await open(run);
  if (!ws) {
    ++run.failed;
    co_return;
  }
  ++run.open;
  // 32 'x' bytes, sent as one text frame per round trip.
  const std::string message(32, 'x');
  beast::flat_buffer buffer;
  ws->text(true);
  while (!run.stop) {
    auto [write_error, written] = co_await ws->async_write(asio::buffer(message), tuple);
    if (write_error) break;
    // Cleared before each read so the buffer holds only the latest echo.
    buffer.clear();
    auto [read_error, read] = co_await ws->async_read(buffer, tuple);
    if (read_error) break;
    // Counted only after the echo arrives, so a round cut off by stop or an error is not counted.
    ++run.messages;
  }
  (void)co_await ws->async_close(websocket::close_code::normal, tuple);
}

asio::awaitable<void> hold(Run& run, std::chrono::seconds how_long) {
  auto ws = co_await open(run);
  if (!ws) {
    ++run.failed;
    co_return;
  }
  ++run.open;
  // The connection stays open until the timer fires and the coroutine ends, destroying ws with no
  // close handshake.
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  (void)co_await timer.async_wait(tuple);
}

asio::awaitable<void> subscriber(Run& run) {
  auto ws = co_await open(run);
  if (!ws) {
    ++run.failed;
    co_return;
  }
  beast::flat_buffer buffer;
  auto [ready_error, ready] = co_await ws->async_read(buffer, tuple);  // the server says it subscribed
  if (ready_error) {
    ++run.failed;
    co_return;
  }
  // Counted open only after the server's first message, so fanout sends its trigger only once
  // every subscriber has been confirmed.
  ++run.open;
  buffer.clear();
  // Waits for exactly one more message; a read error leaves received unchanged, so main's received
  // == open test fails.
  auto [error, n] = co_await ws->async_read(buffer, tuple);
  if (!error) {
    ++run.received;
    run.last_received = Clock::now();
  }
  (void)co_await ws->async_close(websocket::close_code::normal, tuple);
}

// A subscriber that stays: counts every message after the first.
asio::awaitable<void> steady_subscriber(Run& run, tcp::endpoint server) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Socket>(executor);
  // Unlike open(), each error is carried forward through the tuples, so the single check after the
  // ready read covers connect, handshake and ready failures.
  auto [connect_error] = co_await ws->next_layer().async_connect(server, tuple);
  if (!connect_error) ws->next_layer().set_option(tcp::no_delay(true));
  // On a connect error the handshake is skipped and the connect error becomes handshake_error.
  auto [handshake_error] = connect_error ? std::tuple{connect_error}
                                         : co_await ws->async_handshake("127.0.0.1", run.path, tuple);
  beast::flat_buffer buffer;
  auto [ready_error, ready] = handshake_error ? std::tuple{handshake_error, std::size_t{0}}
                                              : co_await ws->async_read(buffer, tuple);
  if (ready_error) {
    ++run.failed;
    co_return;
  }
  ++run.open;
  while (!run.stop) {
    buffer.clear();
    auto [error, n] = co_await ws->async_read(buffer, tuple);
    if (error) co_return;
    ++run.received;
    run.last_received = Clock::now();
  }
}

// Sends one HTTP/1.1 request with Connection: close and reads until the server closes; the read's
// error, end of file at close, is ignored, while a connect or write failure throws into co_spawn's
// completion handler.
asio::awaitable<std::string> get(const tcp::endpoint& server, const std::string& target) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string answer;
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(answer), tuple);  // to the close
  const auto body = answer.find("\r\n\r\n");
  // The body is everything after the first blank line; without one, the whole answer is returned.
  co_return body == std::string::npos ? answer : answer.substr(body + 4);
}

// Raises the soft open-file limit to the hard limit so thousands of sockets fit; any failure is
// ignored.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs `io` until `done` says so, looking every few milliseconds.
template <class Done>
void run_until(asio::io_context& io, Done done, std::chrono::seconds bound) {
  // bound caps the wait, so a run whose connections stall still reaches its report.
  const auto deadline = Clock::now() + bound;
  while (!done() && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  // Every mode takes six arguments; only relay takes a seventh, PORT2.
  if (argc != 6 && !(argc == 7 && std::string(argv[1]) == "relay")) {
    std::fprintf(stderr, "usage: ws_load echo|idle|fanout|relay PORT PATH CONNECTIONS SECONDS|TRIGGER|ROUNDS [PORT2]\n");
    return 2;
  }
  raise_descriptor_limit();
  const std::string mode = argv[1];
  Run run;
  run.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[2])));
  run.path = argv[3];
  run.wanted = static_cast<std::size_t>(std::atol(argv[4]));
  asio::io_context io(1);

  if (mode == "echo") {
    const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
    for (std::size_t i = 0; i < run.wanted; ++i) asio::co_spawn(io, echo(run), asio::detached);
    // Up to 30 seconds for every connection to open or fail before measuring starts.
    run_until(io, [&] { return run.open + run.failed == run.wanted; }, std::chrono::seconds(30));
    // Messages exchanged while connecting are excluded: counted is the difference across the
    // measured window only.
    const std::uint64_t before = run.messages;
    const auto started = Clock::now();
    // A done that never holds runs the whole window, in 5 ms slices.
    run_until(io, [] { return false; }, seconds);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t counted = run.messages - before;
    // Two more seconds let the loops see stop, finish their round trip and close.
    run.stop = true;
    io.run_for(std::chrono::seconds(2));
    std::printf("messages %llu seconds %.3f open %zu failed %zu\n", static_cast<unsigned long long>(counted), elapsed,
                run.open, run.failed);
    return run.failed == 0 ? 0 : 1;
  }
  if (mode == "idle") {
    const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
    for (std::size_t i = 0; i < run.wanted; ++i) asio::co_spawn(io, hold(run, seconds), asio::detached);
    run_until(io, [&] { return run.open + run.failed == run.wanted; }, std::chrono::seconds(60));
    std::printf("open %zu failed %zu\n", run.open, run.failed);
    std::fflush(stdout);
    // run() returns once every hold timer has fired and its coroutine has ended.
    io.run();
    return run.failed == 0 ? 0 : 1;
  }
  if (mode == "fanout") {
    for (std::size_t i = 0; i < run.wanted; ++i) asio::co_spawn(io, subscriber(run), asio::detached);
    run_until(io, [&] { return run.open + run.failed == run.wanted; }, std::chrono::seconds(60));
    std::string answer;
    bool answered = false;
    run.trigger_sent = Clock::now();
    // The exception_ptr is ignored: on failure body is empty, and answered still becomes true.
    asio::co_spawn(io, get(run.server, argv[5]), [&](std::exception_ptr, std::string body) {
      answer = std::move(body);
      answered = true;
    });
    // Waits for both the trigger's answer and every open subscriber's next message, up to 60
    // seconds.
    run_until(io, [&] { return answered && run.received == run.open; }, std::chrono::seconds(60));
    const double ms = std::chrono::duration<double, std::milli>(run.last_received - run.trigger_sent).count();
    std::printf("subscribers %zu received %zu all_in_ms %.2f failed %zu answer %s\n", run.open, run.received, ms,
                run.failed, answer.c_str());
    io.run_for(std::chrono::seconds(5));
    return run.failed == 0 && run.received == run.open ? 0 : 1;
  }
  if (mode == "relay") {
    const tcp::endpoint second(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[6])));
    for (std::size_t i = 0; i < run.wanted; ++i) {
      // Even indices go to PORT and odd to PORT2: with 5 connections, 3 on PORT and 2 on PORT2.
      asio::co_spawn(io, steady_subscriber(run, i % 2 == 0 ? run.server : second), asio::detached);
    }
    run_until(io, [&] { return run.open + run.failed == run.wanted; }, std::chrono::seconds(60));
    io.run_for(std::chrono::milliseconds(500));  // the subscriptions reach Redis
    std::vector<double> rounds;
    std::size_t missed = 0;
    const int wanted_rounds = std::atoi(argv[5]);
    for (int round = 0; round < wanted_rounds; ++round) {
      // Each round expects one more message per open subscriber on top of those already counted:
      // with 100 open and 300 received, 400.
      const std::size_t expected = run.received + run.open;
      bool answered = false;
      run.trigger_sent = Clock::now();
      asio::co_spawn(io, get(run.server, "/publish"), [&](std::exception_ptr, std::string) { answered = true; });
      // Not run_until: its 5 ms slices would add up to a round's time.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!(answered && run.received >= expected) && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
      // A round that reached the 10-second deadline is counted as missed, yet its time is still
      // recorded.
      if (run.received < expected) ++missed;
      rounds.push_back(std::chrono::duration<double, std::milli>(run.last_received - run.trigger_sent).count());
    }
    std::sort(rounds.begin(), rounds.end());
    // Index by truncation: with 100 rounds, p50 is 0.5 × 99 = 49.5, index 49, and p99 is 98.01,
    // index 98.
    const auto at = [&](double q) { return rounds.empty() ? 0.0 : rounds[static_cast<std::size_t>(q * (rounds.size() - 1))]; };
    std::printf("subscribers %zu rounds %zu missed %zu all_in_ms p50 %.2f p99 %.2f max %.2f failed %zu\n", run.open,
                rounds.size(), missed, at(0.5), at(0.99), rounds.empty() ? 0.0 : rounds.back(), run.failed);
    run.stop = true;
    // Exits nonzero when any connection failed or any round missed.
    return run.failed == 0 && missed == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "ws_load: unknown mode %s\n", mode.c_str());
  return 2;
}
