#pragma once
// Names of the async runtime's types, declared without its headers, so that
// headers such as app.hpp stay free of Boost for the Python bindings. Only
// the server sources, which include Boost.Asio itself, can use them fully.

#include <optional>

#include "core/error.hpp"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
namespace ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace boost::asio

namespace ombrel {

/// A coroutine of the server runtime, finishing with a T.
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

/// A numeric TCP socket address (IPv4 or IPv6, and a port).
using TcpAddress = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

/// What a server run ends with: nothing after an orderly shutdown, else the error.
using ListenResult = std::optional<Error>;

}  // namespace ombrel
