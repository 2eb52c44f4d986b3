// The raw Beast server of the benchmark: coroutines on one io_context run by
// N threads, a constant text for every request. Usage: beast_plaintext PORT [THREADS]
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited operation hand back its error code in a tuple instead of throwing, so a
// closed connection just ends the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> session(tcp::socket socket) {
  // The buffer lives across loop turns because one read may pull in bytes of the next pipelined
  // request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (read_error) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // A request that allows keep-alive continues the loop; otherwise the check after the write
    // ends the session.
    response.keep_alive(request.keep_alive());
    response.body() = "Hello, World!";
    // Sets Content-Length from the body, 13 bytes here.
    response.prepare_payload();
    auto [write_error, m] = co_await http::async_write(socket, response, use_tuple);
    if (write_error || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> listener(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8080);
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  // The hint tells the context how many threads will run it.
  asio::io_context io(threads);
  asio::co_spawn(io, listener(tcp::acceptor(io, {asio::ip::address_v4::loopback(), port})), asio::detached);
  std::vector<std::thread> workers;
  // Starts at 1 because the main thread runs the context too, so threads runners share the work in
  // all.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
}
