#pragma once
// The application: a route table and its own settings store. Serving it is
// the server's business (core/server/app_listen.hpp), so this needs no Asio.

#include "core/http/router.hpp"
#include "core/settings/settings.hpp"

namespace ombrel {

struct App {
  Router router;
  /// Private to this App; the server reads its options ("fingerprint.enabled") from it.
  Settings settings;
};

}  // namespace ombrel
