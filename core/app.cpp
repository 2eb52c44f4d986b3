/*
 * Serves an App. listen_host_port parses the host and port into a numeric address, and listen
 * passes the route table, the address and the options built from the App's settings to
 * listen_with.
 */
#include "core/app.hpp"

#include <variant>

#include "core/server.hpp"

namespace ombrel {

ListenOptions App::listen_options() const {
  ListenOptions options;
  // Fingerprinting stays off unless the setting yields a boolean true.
  options.fingerprint = settings.get_bool("fingerprint.enabled").value_or(false);
  return options;
}

Awaitable<ListenResult> App::listen_host_port(std::string host, std::uint16_t port) const {
  auto address = parse_addr(host, port);
  if (auto* error = std::get_if<Error>(&address)) co_return std::move(*error);
  co_return co_await listen(std::get<TcpAddress>(address));
}

Awaitable<ListenResult> App::listen(TcpAddress address) const {
  co_return co_await listen_with(router, address, listen_options());
}

}  // namespace ombrel
