#pragma once
// The task runtime: an io_context of its own, run by exactly two threads
// named "ombrel-tasks", started on first use and kept for the life of the
// process. For the task sources only (Boost.Asio).

#include <boost/asio/io_context.hpp>

namespace ombrel::tasks {

/// The runtime, started on the first call. Throws std::runtime_error
/// "ombrel background task runtime could not start: <cause>" when its
/// threads cannot be made; the next call tries again.
boost::asio::io_context& runtime();

}  // namespace ombrel::tasks
