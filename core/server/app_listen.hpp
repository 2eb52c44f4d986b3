#pragma once
// Serving an App: its options come from its own settings store.

#include <cstdint>
#include <string>
#include <variant>

#include "core/app/app.hpp"
#include "core/server/awaitable.hpp"
#include "core/server/listen_options.hpp"
#include "core/server/server_run.hpp"

namespace ombrel {

/// The runtime's thread counts from "server.threads" and
/// "server.blocking_threads" (0 where absent or 0; at most 1024 each).
RunOptions run_options(const App& app);

/// Serves `app` on host:port until shutdown; an address that is not numeric
/// or an unknown option is returned as its error, nothing bound. The App must outlive it.
Awaitable<ListenResult> listen_app(const App& app, std::string host, std::uint16_t port);

}  // namespace ombrel
