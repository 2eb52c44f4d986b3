#pragma once
// The checks an upgrade request passes before any handler sees it, decided
// from the request's fields alone (no socket), so each case is tested as
// data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/request.hpp"

namespace ombrel {

/// Whether a request asks for a WebSocket at all: its Upgrade field names
/// "websocket" (any case). Other upgrades are plain requests.
bool asks_websocket(const HeaderList& headers);

/// Why a WebSocket handshake is refused before its handler runs.
struct HandshakeRefusal {
  /// 400 (not GET over HTTP/1.1, no "Connection: upgrade", a key that is
  /// not 16 bytes in base64), 426 (a version other than 13), 403 (an
  /// Origin the route does not list).
  std::uint16_t status = 400;
  /// A 426 names the version the server speaks.
  bool names_version = false;
};

/// Nothing when the handshake may go to the handler. `origins` unset: any
/// Origin (or none) passes; set: the Origin field must equal one of them.
std::optional<HandshakeRefusal> check_handshake(std::string_view method, unsigned version, const HeaderList& headers,
                                                const std::optional<std::vector<std::string>>& origins);

/// The subprotocols the client offered, in its order.
std::vector<std::string> offered_subprotocols(const HeaderList& headers);

}  // namespace ombrel
