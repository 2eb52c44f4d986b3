#pragma once
// One connection served on a thread of its own, for the test client: the
// same upgrade checks and session as a server's, with no listener. No
// Boost in this header: the bindings start it.

#include "core/http/router.hpp"
#include "core/server/listen_options.hpp"

namespace ombrel {

/// Takes over `fd`, a connected TCP socket, and serves one request on it
/// (a WebSocket upgrade, checked and served through `options.upgrades`;
/// anything else answers 404) on a new thread, which ends with the
/// connection. The access log stays off.
void serve_socket_in_background(Router router, ListenOptions options, int fd);

}  // namespace ombrel
