#pragma once
// The runtime's coroutine and address types, and what a server run ends with.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/error.hpp"

namespace ombrel {

/// A coroutine of the server runtime, finishing with a T.
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

/// A numeric TCP socket address (IPv4 or IPv6, and a port).
using TcpAddress = boost::asio::ip::tcp::endpoint;

/// What a server run ends with: nothing after an orderly shutdown, else the error.
using ListenResult = std::optional<Error>;

}  // namespace ombrel
