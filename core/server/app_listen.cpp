/*
 * Turns an App's settings store into the options and thread counts a server runs with, then binds
 * and serves. listen_app checks the address first and then calls listen_options, so nothing is
 * bound when either fails. listen_options reads every setting in one pass and returns at the first
 * unknown choice or bad compression level as an Error. read_compression fills the compression part
 * of those options in place, and run_options only clamps thread counts.
 */
#include "core/server/app_listen.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "core/server/server.hpp"

namespace ombrel {

namespace {

// The preference is read before the level so that the level is checked against the codings
// actually in force, whether parsed here or left at the policy's default. The level must fit every
// listed coding's range. For example, a level of 12 fails whenever any listed coding's highest
// level is below 12, even if another coding accepts it.
std::optional<Error> read_compression(const Settings& settings, CompressionPolicy& policy) {
  if (const auto text = settings.get_str("server.compression")) {
    auto preference = parse_coding_preference(*text);
    if (auto* problem = std::get_if<std::string>(&preference)) return Error::message(*problem);
    policy.preference = std::move(std::get<std::vector<Coding>>(preference));
  }
  // An absent setting keeps the policy's existing minimum.
  policy.min_bytes = settings.get_u64("server.compression_min_bytes").value_or(policy.min_bytes);
  if (const auto level = settings.get_u64("server.compression_level")) {
    for (Coding coding : policy.preference) {
      const LevelRange range = level_range(coding);
      if (*level < static_cast<std::uint64_t>(range.lowest) || *level > static_cast<std::uint64_t>(range.highest)) {
        return Error::message("server.compression_level " + std::to_string(*level) + " is not a level of " +
                              std::string(coding_name(coding)) + " (" + std::to_string(range.lowest) + " to " +
                              std::to_string(range.highest) + ")");
      }
    }
    // This is reached only once the level lies inside every preferred coding's range.
    policy.level = static_cast<int>(*level);
  }
  return std::nullopt;
}

}  // namespace

std::variant<ListenOptions, Error> listen_options(const App& app) {
  ListenOptions options;
  options.fingerprint = app.settings.get_bool("fingerprint.enabled").value_or(false);
  if (const auto name = app.settings.get_str("server.access_log")) {
    const auto format = access_log_named(*name);
    // Named choices are checked against their full list, so a mistyped value returns an error
    // instead of silently falling back.
    if (!format)
      return Error::message("server.access_log must be \"color\", \"plain\", \"json\" or \"off\", not \"" + *name +
                            "\"");
    options.access_log = *format;
  }
  if (const auto name = app.settings.get_str("server.error_log")) {
    if (*name != "off" && *name != "traceback")
      return Error::message("server.error_log must be \"off\" or \"traceback\", not \"" + *name + "\"");
    options.failures.log_traceback = *name == "traceback";
  }
  if (const auto name = app.settings.get_str("server.error_detail")) {
    if (*name != "full" && *name != "generic")
      return Error::message("server.error_detail must be \"full\" or \"generic\", not \"" + *name + "\"");
    options.failures.generic_detail = *name == "generic";
  }

  options.reuse_port = app.settings.get_bool("server.reuse_port").value_or(false);
  // The read limits fall back to 0, which ReadLimits treats as off. The spool, grace and WebSocket
  // settings below fall back to the field's own default instead.
  options.limits.max_body_bytes = app.settings.get_u64("server.max_body_bytes").value_or(0);
  options.limits.head_timeout_ms = app.settings.get_u64("server.head_timeout_ms").value_or(0);
  options.limits.idle_timeout_ms = app.settings.get_u64("server.idle_timeout_ms").value_or(0);
  options.limits.body_timeout_ms = app.settings.get_u64("server.body_timeout_ms").value_or(0);
  options.max_connections = app.settings.get_u64("server.max_connections").value_or(0);
  options.shutdown_grace_ms = app.settings.get_u64("server.shutdown_grace_ms").value_or(options.shutdown_grace_ms);
  options.upload_spool_bytes =
      app.settings.get_u64("server.upload_spool_bytes").value_or(options.upload_spool_bytes);
  options.upload_dir = app.settings.get_str("server.upload_dir").value_or("");
  // A compression error ends the reading; the options read so far are discarded with it.
  if (std::optional<Error> problem = read_compression(app.settings, options.compression)) return std::move(*problem);
  options.websocket_send_buffer_bytes =
      app.settings.get_u64("server.websocket_send_buffer_bytes").value_or(options.websocket_send_buffer_bytes);
  options.websocket_ping_ms = app.settings.get_u64("server.websocket_ping_ms").value_or(options.websocket_ping_ms);
  options.pubsub_url = app.settings.get_str("server.pubsub_url").value_or("");
  // Topic channels share the cache's key prefix setting.
  options.pubsub_prefix = app.settings.get_str("cache.prefix").value_or(options.pubsub_prefix);
  options.pubsub_ca_file = app.settings.get_str("cache.tls_ca_file").value_or("");
  options.upgrades = app.upgrades;
  options.cors = app.cors;
  // Each call builds a new Metrics with its own id, labelled by the router's routes.
  if (app.metrics_path) options.metrics = std::make_shared<Metrics>(*app.metrics_path, app.router);
  return options;
}

namespace {

constexpr std::uint64_t kMostThreads = 1024;

unsigned thread_count(const App& app, std::string_view key) {
  // An absent key gives 0, and large values are capped; for example, 5000 becomes 1024.
  return static_cast<unsigned>(std::min(app.settings.get_u64(key).value_or(0), kMostThreads));
}

}  // namespace

RunOptions run_options(const App& app) {
  RunOptions options;
  options.worker_threads = thread_count(app, "server.threads");
  options.blocking_threads = thread_count(app, "server.blocking_threads");
  return options;
}

Awaitable<ListenResult> listen_app(const App& app, std::string host, std::uint16_t port) {
  auto address = parse_addr(host, port);
  if (auto* error = std::get_if<Error>(&address)) co_return std::move(*error);
  auto options = listen_options(app);
  if (auto* error = std::get_if<Error>(&options)) co_return std::move(*error);
  co_return co_await listen_with(app.router, std::get<TcpAddress>(address), std::get<ListenOptions>(options));
}

}  // namespace ombrel
