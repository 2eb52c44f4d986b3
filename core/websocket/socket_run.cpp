/*
 * Serves one request on a socket that is already connected. serve_socket_in_background puts the
 * router and options behind shared pointers and starts a detached thread. That thread runs its own
 * io_context, adopts the descriptor as an IPv4 TCP socket and spawns serve_one on it. serve_one
 * reads one request, offers it to the upgrade handler, and otherwise writes a bare 404 head. When
 * that coroutine ends, io.run() has no work left and the thread returns.
 */
#include "core/websocket/socket_run.hpp"

#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/server/request_parser.hpp"
#include "core/server/runtime.hpp"
#include "core/server/upgrade.hpp"
#include "core/server/wire.hpp"

namespace ombrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<const Router> router,
                          std::shared_ptr<const ListenOptions> options) {
  boost::beast::flat_buffer buffer;
  RequestParser parser;
  const ReadOutcome read = co_await read_request(socket, buffer, parser, options->limits);
  // A read fault ends the coroutine with no answer, and the socket is dropped with the coroutine
  // frame.
  if (read.fault) co_return;
  if (options->upgrades) {
    const bool taken = co_await options->upgrades->take_over(socket, buffer, parser, *router, *options, "testclient");
    if (taken) co_return;
  }
  WireResponse missing;
  missing.status = 404;
  std::string head;
  // Only a head is written: the 404 has no body and is marked to close the connection.
  append_response_head(head, missing, cached_http_date(), ConnectionHeader::close);
  (void)co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void serve_socket_in_background(Router router, ListenOptions options, int fd) {
  options.access_log = AccessLog::off;
  auto shared_router = std::make_shared<const Router>(std::move(router));
  auto shared_options = std::make_shared<const ListenOptions>(std::move(options));
  std::thread([shared_router, shared_options, fd] {
    name_current_thread("ombrel-ws-test");
    asio::io_context io(1);
    boost::system::error_code error;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, error);
    // When assign fails, no socket owns the descriptor, so it is closed here by hand.
    if (error) {
      ::close(fd);
      return;
    }
    asio::co_spawn(io, serve_one(std::move(socket), shared_router, shared_options), asio::detached);
    io.run();
  }).detach();
}

}  // namespace ombrel
