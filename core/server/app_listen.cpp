#include "core/server/app_listen.hpp"

#include <variant>

#include "core/server/server.hpp"

namespace ombrel {

ListenOptions listen_options(const App& app) {
  ListenOptions options;
  options.fingerprint = app.settings.get_bool("fingerprint.enabled").value_or(false);
  return options;
}

Awaitable<ListenResult> listen_app(const App& app, std::string host, std::uint16_t port) {
  auto address = parse_addr(host, port);
  if (auto* error = std::get_if<Error>(&address)) co_return std::move(*error);
  co_return co_await listen_with(app.router, std::get<TcpAddress>(address), listen_options(app));
}

}  // namespace ombrel
